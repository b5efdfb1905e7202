"""Field checks shared by the model classes: each failure names the field it is about."""

from __future__ import annotations

import math
import numbers


class FieldError(ValueError):
    """A bad value for a named field. `field` is the field's name (a dotted path for nested
    values, such as "walls[2].thickness"), `problem` says what is wrong with it."""

    def __init__(self, field: str, problem: str):
        super().__init__(f"{field}: {problem}")
        self.field = field
        self.problem = problem

    def within(self, prefix: str) -> "FieldError":
        """The same error for a field nested under `prefix`."""
        return FieldError(f"{prefix}.{self.field}" if prefix else self.field, self.problem)


def number(field: str, value, *, minimum: float | None = None, positive: bool = False) -> float:
    """`value` as a finite float; `minimum` is inclusive, `positive` demands more than 0."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise FieldError(field, f"expected a number, got {value!r}")
    result = float(value)
    if not math.isfinite(result):
        raise FieldError(field, f"must be a finite number, got {value!r}")
    if positive and result <= 0.0:
        raise FieldError(field, f"must be positive, got {value!r}")
    if minimum is not None and result < minimum:
        if minimum == 0:
            raise FieldError(field, f"must not be negative, got {value!r}")
        raise FieldError(field, f"must be at least {minimum}, got {value!r}")
    return result


def integer(field: str, value, low: int, high: int) -> int:
    """`value` as an int within low..high (inclusive)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise FieldError(field, f"expected an integer from {low} to {high}, got {value!r}")
    result = int(value)
    if not low <= result <= high:
        raise FieldError(field, f"must be from {low} to {high}, got {value!r}")
    return result


def boolean(field: str, value) -> bool:
    if not isinstance(value, bool):
        raise FieldError(field, f"expected true or false, got {value!r}")
    return value


def point(field: str, value) -> tuple[float, float]:
    """A pair of coordinates."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
        raise FieldError(field, f"expected a point [x, y], got {value!r}")
    return (number(f"{field}[0]", value[0]), number(f"{field}[1]", value[1]))


def sequence(field: str, value, length: int | None = None) -> list:
    if isinstance(value, (str, bytes, dict)) or not hasattr(value, "__iter__"):
        raise FieldError(field, f"expected a list, got {value!r}")
    items = list(value)
    if length is not None and len(items) != length:
        raise FieldError(field, f"expected {length} values, got {len(items)}")
    return items
