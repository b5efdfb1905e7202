"""Field checks shared by the model classes: each failure names the field it is about."""

from __future__ import annotations

import math
import numbers

from opticline import _sim

# Type checkers see typing imported here; ternsim does not import it at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

# Error messages quote the offending value; these bounds keep a huge or deeply shared value (a
# list of a million numbers, a YAML alias chain) from turning one message into gigabytes.
_SHOWN_CHARACTERS = 60
_SHOWN_ITEMS = 6
_SHOWN_LEVELS = 2
_SHOWN_TOTAL = 100
_shortener = None


def show(value: object) -> str:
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


#: The largest magnitude of a 32-bit float, and its range as error messages give it.
FLOAT32_MAX: float = _sim.FLOAT32_MAX
_FLOAT32_RANGE: str = _sim.FLOAT32_RANGE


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


# The abstract numbers tests cost far more than the rest of a check, so the checks test the
# exact built-in types first and leave only other types to isinstance and to numbers.Real and
# numbers.Integral (bool is refused before them). A type that passed is remembered: a class
# cannot stop being a subclass of float or int, nor undo its registration with an ABC, so it
# passes again. The native fast paths are told of each, and take its values from then on,
# converted as the checks convert them. The memory is bounded so that classes made on the fly
# cannot grow it for ever.
_REAL_TYPES: set[type] = set()
_INTEGRAL_TYPES: set[type] = set()
_REMEMBERED_TYPES = 64
_accept_number_type = _sim.accept_number_type


def _accepted(
    value: object,
    concrete: type | tuple[type, ...],
    abstract: type,
    kinds: set[type],
    integer: bool,
) -> bool:
    """Whether `value`, of a type other than float and int, is an instance of `concrete` or of
    `abstract` but not a bool; the type of one that is is remembered in `kinds` and told to the
    fast paths for the int rules (`integer`) or the number rules."""
    if isinstance(value, bool):
        return False
    kind = type(value)
    if kind in kinds:
        return True
    if not isinstance(value, concrete) and not isinstance(value, abstract):
        return False
    if len(kinds) < _REMEMBERED_TYPES:
        kinds.add(kind)
        _accept_number_type(kind, integer)
    return True


def _is_real(value: object) -> bool:
    """Whether `value` is a number as `number` takes it: numbers.Real but not a bool."""
    kind = type(value)
    return (
        kind is float
        or kind is int
        or _accepted(value, (float, int), numbers.Real, _REAL_TYPES, False)
    )


def _is_integral(value: object) -> bool:
    """Whether `value` is an integer as `integer` takes it: numbers.Integral but not a bool."""
    return type(value) is int or _accepted(value, int, numbers.Integral, _INTEGRAL_TYPES, True)


def number(
    field: str,
    value: Any,
    *,
    minimum: float | None = None,
    positive: bool = False,
    limit: float | None = None,
    why: str = "",
) -> float:
    """`value` as a finite float; `minimum` is inclusive, `positive` demands more than 0, `limit`
    bounds the magnitude (inclusive; `why` is put after the range in the message)."""
    if not _is_real(value):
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
        raise FieldError(field, f"must be {_FLOAT32_RANGE}, got {show(value)}")
    if limit is not None and abs(result) > limit:
        raise FieldError(field, f"must be from {-limit:g} to {limit:g}{why}, got {show(value)}")
    if positive and result <= 0.0:
        raise FieldError(field, f"must be positive, got {show(value)}")
    if minimum is not None and result < minimum:
        if minimum == 0:
            raise FieldError(field, f"must not be negative, got {show(value)}")
        raise FieldError(field, f"must be at least {minimum}, got {show(value)}")
    return result


def integer(field: str, value: Any, low: int, high: int) -> int:
    """`value` as an int within low..high (inclusive)."""
    if not _is_integral(value):
        raise FieldError(field, f"expected an integer from {low} to {high}, got {show(value)}")
    result = int(value)
    if not low <= result <= high:
        raise FieldError(field, f"must be from {low} to {high}, got {show(value)}")
    return result


def boolean(field: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise FieldError(field, f"expected true or false, got {show(value)}")
    return value


def point(field: str, value: Any) -> tuple[float, float]:
    """A pair of coordinates."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
        raise FieldError(field, f"expected a point [x, y], got {show(value)}")
    return (number(f"{field}[0]", value[0]), number(f"{field}[1]", value[1]))


def sequence(field: str, value: Any, length: int | None = None) -> list[Any]:
    if isinstance(value, (str, bytes, dict)) or not hasattr(value, "__iter__"):
        raise FieldError(field, f"expected a list, got {show(value)}")
    items = list(value)
    if length is not None and len(items) != length:
        raise FieldError(field, f"expected {length} values, got {len(items)}")
    return items


# Rules: a field's check declared once, as a value. A rule checks a value in Python (`check`),
# gives the checked value as the simulator takes it (`to_native`), and describes itself to a
# native fast path (`fast_rule`), which then answers the calls whose arguments pass it and leaves
# every other call to the Python check.


class Integer:
    """An int from `low` to `high` (inclusive)."""

    __slots__ = ("low", "high")

    def __init__(self, low: int, high: int):
        self.low, self.high = low, high

    def check(self, field: str, value: Any) -> int:
        # An int, or an integer of a type that passed numbers.Integral, within range passes here;
        # anything else takes the full check and its message.
        kind = type(value)
        if kind is int:
            if self.low <= value <= self.high:
                return value
        elif kind in _INTEGRAL_TYPES:
            result = int(value)
            if self.low <= result <= self.high:
                return result
        return integer(field, value, self.low, self.high)

    @staticmethod
    def to_native(value: int) -> int:
        return value

    def fast_rule(self, field: str) -> tuple[str, bool, float, float]:
        """(name, integer, low, high), as a native fast path takes the rule."""
        return (field, True, float(self.low), float(self.high))

    def exact_test(self, variable: str) -> str:
        """Python source of a test that `variable` is an int that passes as it is."""
        return f"type({variable}) is int and {self.low!r} <= {variable} <= {self.high!r}"


class Number:
    """A finite number within the 32-bit float range; `minimum` is inclusive, `positive` demands
    more than 0, `limit` bounds the magnitude (`why` says why, after the range)."""

    __slots__ = ("minimum", "positive", "limit", "why")

    def __init__(
        self,
        *,
        minimum: float | None = None,
        positive: bool = False,
        limit: float | None = None,
        why: str = "",
    ):
        self.minimum, self.positive = minimum, positive
        self.limit, self.why = limit, why

    def check(self, field: str, value: Any) -> float:
        # A float (or a float subclass such as numpy.float64) that passes every bound is
        # accepted here; NaN and infinity fail the first comparison. Anything else, and every
        # refusal, takes the full check and its message.
        if isinstance(value, float):
            result = float(value)
            magnitude = abs(result)
            limit, minimum = self.limit, self.minimum
            if (
                magnitude <= FLOAT32_MAX
                and (limit is None or magnitude <= limit)
                and (not self.positive or result > 0.0)
                and (minimum is None or result >= minimum)
            ):
                if type(value) is not float and type(value) not in _REAL_TYPES:
                    _is_real(value)  # remembers the subclass, for the fast paths too
                return result
        return number(
            field,
            value,
            minimum=self.minimum,
            positive=self.positive,
            limit=self.limit,
            why=self.why,
        )

    @staticmethod
    def to_native(value: float) -> float:
        return value

    def fast_rule(self, field: str) -> tuple[str, bool, float, float]:
        """(name, integer, low, high), as a native fast path takes the rule."""
        low = -FLOAT32_MAX if self.minimum is None else max(-FLOAT32_MAX, float(self.minimum))
        high = FLOAT32_MAX if self.limit is None else min(FLOAT32_MAX, float(self.limit))
        low = max(low, -high)
        if self.positive:
            low = max(low, math.nextafter(0.0, 1.0))
        return (field, False, low, high)

    def exact_test(self, variable: str) -> str:
        """Python source of a test that `variable` is a float that passes as it is: within the
        bounds of `fast_rule`, which are the check's (NaN fails the comparison)."""
        _, _, low, high = self.fast_rule(variable)
        return f"type({variable}) is float and {low!r} <= {variable} <= {high!r}"


#: The fastest wheel speed a motor command may ask for (rad/s), far beyond any motor's. The
#: simulator holds its state in 32-bit floats: a command near their limit (3e38) made the wheel
#: speeds and the pose infinite or NaN within a step, and one of 1e30 in an unbounded world
#: carried the pose towards infinity; below this bound the pose stays finite however long a
#: robot of any sensible size drives.
COMMAND_LIMIT = 1e6

#: A motor command: a wheel speed (rad/s) within COMMAND_LIMIT.
COMMAND = Number(
    limit=COMMAND_LIMIT,
    why=" rad/s (a faster wheel would carry the simulated robot beyond the 32-bit floats that "
    "hold its pose)",
)


def checked[F: Callable[..., Any]](function: F, rules: dict[str, Integer | Number]) -> F:
    """`function` behind the checks of `rules` (a rule per parameter name): a function with the
    same parameters that checks each argument that has a rule, raising FieldError, and calls
    `function` with the checked values. It takes `function`'s name, docstring and module, as
    `functools.wraps` gives them."""
    code = function.__code__
    names = code.co_varnames[: code.co_argcount]
    unknown = set(rules) - set(names)
    if unknown or code.co_kwonlyargcount or function.__defaults__:
        raise TypeError(
            f"{function.__qualname__}: rules must name its parameters, none with a default"
        )
    if any(n.startswith("_") or n in ("type", "int", "float") for n in names):
        raise TypeError(f"{function.__qualname__}: a parameter's name hides a name of its checks")
    # Exact ints and floats within the bounds that each rule gives a native fast path (the
    # same test the native side makes) are the checked values as they are: one test instead of
    # a call per argument. Otherwise every rule's check runs, in the order of the parameters
    # (on a value that passes as it is, a check returns it).
    ordered = [name for name in names if name in rules]
    lines = [f"def {function.__name__}({', '.join(names)}):"]
    namespace: dict[str, Any] = {"_function": function}
    if ordered:
        lines.append(f"    if not ({' and '.join(rules[n].exact_test(n) for n in ordered)}):")
    for name in ordered:
        lines.append(f"        {name} = _check_{name}({name!r}, {name})")
        namespace[f"_check_{name}"] = rules[name].check
    lines.append(f"    return _function({', '.join(names)})")
    exec("\n".join(lines) + "\n", namespace)
    result = namespace[function.__name__]
    for attribute in ("__module__", "__qualname__", "__doc__", "__annotations__"):
        setattr(result, attribute, getattr(function, attribute))
    result.__wrapped__ = function
    wrapper: F = result
    return wrapper
