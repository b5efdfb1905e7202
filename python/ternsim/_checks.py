"""Field checks shared by the model classes: each failure names the field it is about."""

from __future__ import annotations

import math
import numbers

# Error messages quote the offending value; these bounds keep a huge or deeply shared value (a
# list of a million numbers, a YAML alias chain) from turning one message into gigabytes.
_SHOWN_CHARACTERS = 60
_SHOWN_ITEMS = 6
_SHOWN_LEVELS = 2
_SHOWN_TOTAL = 100
_shortener = None


def show(value) -> str:
    """The repr of `value` for an error message: a few items per level, two levels, a hundred
    characters at most; for short values it is the plain repr."""
    global _shortener
    if _shortener is None:
        import reprlib

        _shortener = reprlib.Repr(
            maxlevel=_SHOWN_LEVELS,
            maxtuple=_SHOWN_ITEMS,
            maxlist=_SHOWN_ITEMS,
            maxarray=_SHOWN_ITEMS,
            maxdict=_SHOWN_ITEMS,
            maxset=_SHOWN_ITEMS,
            maxfrozenset=_SHOWN_ITEMS,
            maxdeque=_SHOWN_ITEMS,
            maxstring=_SHOWN_CHARACTERS,
            maxlong=_SHOWN_CHARACTERS,
            maxother=_SHOWN_CHARACTERS,
        )
    try:
        return show_text(_shortener.repr(value), _SHOWN_TOTAL)
    except Exception:
        # A repr that fails (an integer past the interpreter's limit for conversion to text, a
        # broken __repr__) must not replace the error being reported.
        if isinstance(value, numbers.Integral):
            return f"<integer of {int(value).bit_length()} bits>"
        return f"<{type(value).__name__} object>"


def show_text(text: str, limit: int = _SHOWN_CHARACTERS) -> str:
    """`text` cut to `limit` characters for an error message."""
    return text if len(text) <= limit else text[: limit - 3] + "..."


#: The largest magnitude of a 32-bit float.
FLOAT32_MAX = 3.4028234663852886e38


class FieldError(ValueError):
    """A bad value for a named field. `field` is the field's name (a dotted path for nested
    values, such as "walls[2].thickness"), `problem` says what is wrong with it."""

    def __init__(self, field: str, problem: str):
        super().__init__(f"{field}: {problem}")
        self.field = field
        self.problem = problem

    def within(self, prefix: str) -> FieldError:
        """The same error for a field nested under `prefix`."""
        return FieldError(f"{prefix}.{self.field}" if prefix else self.field, self.problem)


def number(field: str, value, *, minimum: float | None = None, positive: bool = False) -> float:
    """`value` as a finite float; `minimum` is inclusive, `positive` demands more than 0."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise FieldError(field, f"expected a number, got {show(value)}")
    try:
        result = float(value)
    except OverflowError:
        raise FieldError(
            field, f"too large for a floating-point number, got {show(value)}"
        ) from None
    if not math.isfinite(result):
        raise FieldError(field, f"must be a finite number, got {show(value)}")
    # The simulator computes in 32-bit floats, where a larger magnitude would become infinity.
    if abs(result) > FLOAT32_MAX:
        raise FieldError(
            field,
            f"must be from -3.4028235e+38 to 3.4028235e+38 (a 32-bit float), got {show(value)}",
        )
    if positive and result <= 0.0:
        raise FieldError(field, f"must be positive, got {show(value)}")
    if minimum is not None and result < minimum:
        if minimum == 0:
            raise FieldError(field, f"must not be negative, got {show(value)}")
        raise FieldError(field, f"must be at least {minimum}, got {show(value)}")
    return result


def integer(field: str, value, low: int, high: int) -> int:
    """`value` as an int within low..high (inclusive)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise FieldError(field, f"expected an integer from {low} to {high}, got {show(value)}")
    result = int(value)
    if not low <= result <= high:
        raise FieldError(field, f"must be from {low} to {high}, got {show(value)}")
    return result


def boolean(field: str, value) -> bool:
    if not isinstance(value, bool):
        raise FieldError(field, f"expected true or false, got {show(value)}")
    return value


def point(field: str, value) -> tuple[float, float]:
    """A pair of coordinates."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
        raise FieldError(field, f"expected a point [x, y], got {show(value)}")
    return (number(f"{field}[0]", value[0]), number(f"{field}[1]", value[1]))


def sequence(field: str, value, length: int | None = None) -> list:
    if isinstance(value, (str, bytes, dict)) or not hasattr(value, "__iter__"):
        raise FieldError(field, f"expected a list, got {show(value)}")
    items = list(value)
    if length is not None and len(items) != length:
        raise FieldError(field, f"expected {length} values, got {len(items)}")
    return items
