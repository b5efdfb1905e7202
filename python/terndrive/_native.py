"""The native cores of terndrive's hot updates."""

from __future__ import annotations

from typing import Any, TypeVar

import foundation

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

_Method = TypeVar("_Method", bound="Callable[..., Any]")


def fast_method(kind: str, result_type: type | None = None) -> Callable[[_Method], _Method]:
    """Decorator for an update that a control loop calls every step. The fast method that
    `foundation._fast_method` makes answers its usual calls natively: the handler that `kind`
    names does the body's arithmetic, in its order, on the attributes the body reads and writes,
    and returns what the body would (a `result_type` tuple for a pose). It takes plain ints and
    floats, and values of the types that `_checks` has accepted (numpy's scalars, say, handed to
    `foundation._accept_number_type`), converted as the checks convert them. Every other call,
    and every call with the fast paths switched off (`LIBTERN_FAST_CALLS=0`), runs the body,
    which checks the arguments and raises the errors.

    The body and its handler in `bind_control.cpp` are one computation written twice: a change
    to the body's arithmetic or to the attributes it uses goes into both."""

    def wrap(method: _Method) -> _Method:
        return foundation._fast_method(kind, method, result_type)

    return wrap
