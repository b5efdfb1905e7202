"""Argument checks: each failure is a ValueError (TypeError for a wrong type) naming the
argument."""

from __future__ import annotations

import math
import numbers

import foundation

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# The abstract numbers tests cost far more than the rest of a check: the exact built-in types
# are tested first, bool refused before the rest, and only other types reach the subclass and
# numbers.Real and numbers.Integral tests. A type that passed them is remembered (registration
# with an ABC cannot be undone, so it would pass again), in a bounded set so that classes made on
# the fly cannot grow it for ever, and handed to the native cores of the hot updates
# (`foundation._accept_number_type`), which from then on convert its values as these checks do.
_REAL_TYPES: set[type] = set()
_INTEGRAL_TYPES: set[type] = set()
_REMEMBERED_TYPES = 64

_accept_number_type = foundation._accept_number_type


def _accepted(
    value: object, concrete: type | tuple[type, ...], abc: type, kinds: set[type], integer: bool
) -> bool:
    """Whether `value`, of a type other than float and int and not in `kinds`, is an instance of
    `concrete` or of `abc` but not a bool; the type of one that is is remembered in `kinds` and
    told to the native cores for counts (`integer`) or numbers."""
    if isinstance(value, bool) or not (isinstance(value, concrete) or isinstance(value, abc)):
        return False
    if len(kinds) < _REMEMBERED_TYPES:
        kind = type(value)
        kinds.add(kind)
        _accept_number_type(kind, integer)
    return True


def number(name: str, value: Any, *, positive: bool = False) -> float:
    """`value` as a finite float; with `positive`, it must also be above 0."""
    kind = type(value)
    if not (
        kind is float
        or kind is int
        or kind in _REAL_TYPES
        or _accepted(value, (float, int), numbers.Real, _REAL_TYPES, False)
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
    if kind in _INTEGRAL_TYPES or _accepted(value, int, numbers.Integral, _INTEGRAL_TYPES, True):
        return int(value)
    raise TypeError(f"{name}: expected whole encoder ticks (an int), got {type(value).__name__}")


def ticks_per_rev(value: object) -> int:
    count = ticks("ticks_per_rev", value)
    if count <= 0:
        raise ValueError(f"ticks_per_rev: must be positive, got {count}")
    return count
