"""Argument checks: each failure is a ValueError (TypeError for a wrong type) naming the
argument."""

from __future__ import annotations

import math
import numbers

# The abstract numbers tests cost far more than the rest of a check: the exact built-in types
# (and their subclasses, such as numpy.float64) are tested first, bool refused before them, and
# only other types reach numbers.Real and numbers.Integral.


def number(name: str, value: object, *, positive: bool = False) -> float:
    """`value` as a finite float; with `positive`, it must also be above 0."""
    kind = type(value)
    if kind is float or kind is int:
        pass
    elif isinstance(value, bool) or not (
        isinstance(value, (float, int)) or isinstance(value, numbers.Real)
    ):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    result = float(value)
    if not math.isfinite(result):
        raise ValueError(f"{name}: must be finite, got {result!r}")
    if positive and result <= 0.0:
        raise ValueError(f"{name}: must be positive, got {result!r}")
    return result


def ticks(name: str, value: object) -> int:
    """An encoder count: any integer (numpy integers included), kept exact."""
    if type(value) is int:
        return value
    if isinstance(value, bool) or not (
        isinstance(value, int) or isinstance(value, numbers.Integral)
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
