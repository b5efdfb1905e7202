"""Argument checks: each failure is a ValueError (TypeError for a wrong type) naming the
argument."""

from __future__ import annotations

import math
import numbers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# The abstract numbers tests cost far more than the rest of a check: the exact built-in types
# (and their subclasses, such as numpy.float64) are tested first, bool refused before them, and
# only other types reach numbers.Real and numbers.Integral. A type that passed an abstract test
# is remembered (registration with an ABC cannot be undone, so it would pass again), in a bounded
# set so that classes made on the fly cannot grow it for ever.
_REAL_TYPES: set[type] = set()
_INTEGRAL_TYPES: set[type] = set()
_REMEMBERED_TYPES = 64


def _abstract(value: object, kinds: set[type], abc: type) -> bool:
    """Whether `value` is an instance of `abc`, remembering its type in `kinds` if it is."""
    if not isinstance(value, abc):
        return False
    if len(kinds) < _REMEMBERED_TYPES:
        kinds.add(type(value))
    return True


def number(name: str, value: Any, *, positive: bool = False) -> float:
    """`value` as a finite float; with `positive`, it must also be above 0."""
    kind = type(value)
    if kind is float or kind is int or kind in _REAL_TYPES:
        pass
    elif isinstance(value, bool) or not (
        isinstance(value, (float, int)) or _abstract(value, _REAL_TYPES, numbers.Real)
    ):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    result = float(value)
    if not math.isfinite(result):
        raise ValueError(f"{name}: must be finite, got {result!r}")
    if positive and result <= 0.0:
        raise ValueError(f"{name}: must be positive, got {result!r}")
    return result


def ticks(name: str, value: Any) -> int:
    """An encoder count: any integer (numpy integers included), kept exact."""
    kind = type(value)
    if kind is int:
        return value
    if kind in _INTEGRAL_TYPES:
        return int(value)
    if isinstance(value, bool) or not (
        isinstance(value, int) or _abstract(value, _INTEGRAL_TYPES, numbers.Integral)
    ):
        raise TypeError(
            f"{name}: expected whole encoder ticks (an int), got {type(value).__name__}"
        )
    return int(value)


def ticks_per_rev(value: object) -> int:
    count = ticks("ticks_per_rev", value)
    if count <= 0:
        raise ValueError(f"ticks_per_rev: must be positive, got {count}")
    return count
