"""The fast-call toolkit on its own, through the test module `_fast_call_toolkit` and its own
handler table: a `FastBinding` answers like the pybind11 binding behind it, a `FastCall` or
`FastProperty` like the Python function it wraps, whichever path takes the call; what a fast
path cannot answer goes to that binding or function; objects made without `__init__` are refused.

The call table runs here, in this interpreter's mode, and in a fresh interpreter in the other
mode of LIBTERN_FAST_CALLS (this file run as a script prints the outcomes there)."""

import functools
import json
import os
import re
import subprocess
import sys
from fractions import Fraction

import pytest

SWITCH = "LIBTERN_FAST_CALLS"
NOT_BUILT = "the test modules are not built"


def toolkit():
    return pytest.importorskip("_fast_call_toolkit", reason=NOT_BUILT)


def outcome(call):
    """The result of `call()`, or the exception type and message it raised, with object addresses
    left out and a binding's twin named as the binding (pybind11's messages name the function)."""
    try:
        return ["value", repr(call())]
    except Exception as error:
        message = re.sub(r"0x[0-9a-f]+", "0x...", str(error))
        return [type(error).__name__, message.replace("_checked", "")]


def checked_sum(x, n):
    if type(n) is bool or not hasattr(n, "__index__"):
        raise TypeError(f"n: must be an int, got {n!r}")
    return float(x) + int(n)


class Meters(float):
    """A float subclass, accepted for number rules."""


class Count:
    """An integer that is no int, accepted for int rules."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Faulty:
    """Accepted for number rules, but float() of it raises."""

    def __float__(self):
        raise ValueError("no value")


class Odd:
    """Accepted for number rules, but its __float__ returns a str."""

    def __float__(self):
        return "1.0"


def checked_half(n):
    return n / 2 if n % 2 else n // 2


def checked_item(n):
    if n != 0:
        raise IndexError("only item 0 exists")
    return 0


def wrapped(t):
    """The Python functions with fast paths in front, with what each rule admits, besides ints
    and floats: the types accepted here."""
    for kind in (Meters, Faulty, Odd):
        t.accept_number_type(kind, False)
    t.accept_number_type(Count, True)

    class Scaler:
        def __init__(self, factor):
            self.factor = factor

        def scale(self, x):
            return self.factor * x

        scale = t.FastCall("Scaler.scale", scale, (("x", False, -10.0, 10.0),))
        factor_value = t.FastProperty("Scaler.factor", lambda self: self.factor)

    return {
        "sum": t.FastCall("sum", checked_sum, (("x", False, -100.0, 100.0), ("n", True, 0, 10))),
        "half": t.FastCall("half", checked_half, (("n", True, -1000, 1000),)),
        "item": t.FastCall("item", checked_item, (("n", True, 0, 5),)),
        "scaler": Scaler(2.5),
    }


# Each callable with a fast path, and its twin: for a FastBinding the pybind11 binding of the
# same function, for a FastCall the function it wraps.
FORMS = {
    "add": (lambda t, w: t.Accumulator().add, lambda t, w: t.Accumulator().add_checked),
    "twice": (lambda t, w: t.twice, lambda t, w: t.twice_checked),
    "sum": (lambda t, w: w["sum"], lambda t, w: checked_sum),
    "half": (lambda t, w: w["half"], lambda t, w: checked_half),
    "item": (lambda t, w: w["item"], lambda t, w: checked_item),
    "scale": (
        lambda t, w: w["scaler"].scale,
        lambda t, w: functools.partial(w["scaler"].scale.__wrapped__, w["scaler"]),
    ),
}

# (id, callable, positional arguments, keyword arguments, whether a fast path answers).
CALLS = [
    # FastBinding, method and function: plain floats and ints, by position and keyword; an
    # error of the shared function raised on the fast path.
    ("add-float", "add", (1.5,), {}, True),
    ("add-int-keyword", "add", (), {"amount": 2}, True),
    ("add-negative", "add", (-1.0,), {}, True),
    ("twice", "twice", (4.0,), {}, True),
    ("twice-keyword", "twice", (), {"value": -3}, True),
    # ...declined: types pybind11 converts or refuses, bad argument lists; each gets pybind11's
    # own answer or message.
    ("add-fraction", "add", (Fraction(1, 4),), {}, False),
    ("add-string", "add", ("1",), {}, False),
    ("add-unknown-keyword", "add", (), {"value": 1.0}, False),
    ("twice-too-many", "twice", (1.0, 2.0), {}, False),
    ("twice-huge-int", "twice", (10**400,), {}, False),
    # FastCall: arguments within their rules, by position and keyword, a method, and a C++
    # exception from a handler, translated as pybind11 translates it.
    ("sum", "sum", (1.5, 3), {}, True),
    ("sum-keywords", "sum", (), {"n": 2, "x": -4}, True),
    ("half-even", "half", (8,), {}, True),
    ("scale-method", "scale", (2.0,), {}, True),
    ("item-error", "item", (3,), {}, True),
    # ...declined by a rule (out of range, a type the rule does not take, a bad argument list)
    # or by the handler itself (an odd int): the function answers or raises.
    ("sum-out-of-range", "sum", (1.0, 11), {}, False),
    ("sum-nan", "sum", (float("nan"), 1), {}, False),
    ("sum-bool", "sum", (1.0, True), {}, False),
    ("sum-float-for-int", "sum", (1.0, 2.0), {}, False),
    # Values of accepted types, converted as float() and int() convert them; a conversion that
    # fails or a value out of range is declined, and the function raises its own error.
    ("sum-accepted-types", "sum", (Meters(1.5), Count(3)), {}, True),
    ("sum-accepted-types-keywords", "sum", (), {"n": Count(2), "x": Meters(-4)}, True),
    ("sum-accepted-out-of-range", "sum", (Meters(200.0), 3), {}, False),
    ("sum-accepted-int-out-of-range", "sum", (1.0, Count(11)), {}, False),
    ("sum-accepted-huge-int", "sum", (1.0, Count(2**70)), {}, False),
    ("sum-float-raises", "sum", (Faulty(), 3), {}, False),
    ("sum-float-returns-str", "sum", (Odd(), 3), {}, False),
    ("sum-type-not-accepted", "sum", (Fraction(1, 2), 3), {}, False),
    ("sum-number-type-for-int", "sum", (1.0, Meters(2.0)), {}, False),
    ("sum-missing", "sum", (1.0,), {}, False),
    ("sum-repeated-keyword", "sum", (1.0,), {"x": 2.0}, False),
    ("half-odd", "half", (7,), {}, False),
]
CALL_IDS = [row[0] for row in CALLS]


def call_form(name, which):
    """The outcome of call `name` on its fast form (which 0) or its twin (1), on fresh objects."""
    t = toolkit()
    _, form, args, kwargs, _ = next(row for row in CALLS if row[0] == name)
    target = FORMS[form][which](t, wrapped(t))
    return outcome(lambda: target(*args, **kwargs))


def fast_outcomes():
    return {name: call_form(name, 0) for name in CALL_IDS}


@pytest.fixture(scope="module")
def other_mode():
    """The outcomes in a fresh interpreter with the fast paths in the other state."""
    t = toolkit()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env[SWITCH] = "0" if t.FAST_CALLS else "1"
    done = subprocess.run(
        [sys.executable, __file__], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout)


def test_the_switch_is_read_at_import(other_mode):
    assert toolkit().FAST_CALLS == (os.environ.get(SWITCH) != "0")
    assert other_mode["mode"] == (not toolkit().FAST_CALLS)


@pytest.mark.parametrize("name, answered", [(row[0], row[4]) for row in CALLS], ids=CALL_IDS)
def test_a_fast_form_answers_as_its_twin_and_in_both_modes(other_mode, name, answered):
    t = toolkit()
    before = t.fast_answers()
    result = call_form(name, 0)
    fast_ran = t.fast_answers() - before
    assert result == call_form(name, 1)
    assert result == other_mode["outcomes"][name]
    assert fast_ran == (1 if answered and t.FAST_CALLS else 0)


def test_a_fast_property_reads_as_its_getter():
    t = toolkit()
    scaler = wrapped(t)["scaler"]
    before = t.fast_answers()
    assert scaler.factor_value == 2.5
    assert t.fast_answers() - before == (1 if t.FAST_CALLS else 0)
    with pytest.raises(AttributeError, match="has no setter"):
        scaler.factor_value = 1.0


def test_the_wrapped_function_runs_only_for_what_the_fast_path_declines():
    t = toolkit()
    seen = []

    def recording(n):
        seen.append(n)
        return checked_half(n)

    half = t.FastCall("half", recording, (("n", True, -1000, 1000),))
    assert [half(8), half(7), half(2000), half(n=4)] == [4, 3.5, 1000, 2]
    assert seen == ([7, 2000] if t.FAST_CALLS else [8, 7, 2000, 4])


def test_a_fast_call_keeps_the_identity_of_what_it_wraps():
    t = toolkit()
    made = wrapped(t)["sum"]
    assert (made.__name__, made.__doc__, made.__wrapped__) == ("checked_sum", None, checked_sum)
    # A FastBinding shows its binding's docstring, signature line included.
    assert t.twice.__doc__.startswith("twice(value: ")
    assert t.twice.__doc__.endswith("Twice `value`\n")


@pytest.mark.parametrize(
    "call",
    [
        lambda t, a: a.add(1.0),
        lambda t, a: a.add_checked(1.0),
        lambda t, a: a.total,
        lambda t, a: t.total_of(a),
    ],
    ids=["fast-method", "checked-method", "property", "argument"],
)
def test_an_object_made_without_init_is_refused(call):
    t = toolkit()
    unmade = t.Accumulator.__new__(t.Accumulator)
    with pytest.raises(
        TypeError,
        match=r"^_fast_call_toolkit\.Accumulator\.__init__\(\) has not been called on this object$",
    ):
        call(t, unmade)


def test_a_subclass_takes_the_fast_method_and_is_refused_unconstructed():
    t = toolkit()

    class Sub(t.Accumulator):
        pass

    made = Sub()
    assert (made.add(1.0), made.add(2), t.total_of(made)) == (1.0, 3.0, 3.0)
    with pytest.raises(TypeError, match=r"^Sub.__init__\(\) has not been called on this object$"):
        Sub.__new__(Sub).add(1.0)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda t: t.FastCall("nope", checked_sum), ValueError, "unknown fast call kind 'nope'"),
        (
            lambda t: t.FastCall("sum", checked_sum, (("x", False, 0.0, 1.0),)),
            ValueError,
            "fast call kind 'sum' takes 2 argument(s), got rules for 1",
        ),
        (
            lambda t: t.FastCall("half", checked_half, (("n", True, 0, 2.0**40),)),
            ValueError,
            "parameter 'n': the bounds of an int must lie within a C int",
        ),
        (
            lambda t: t.FastCall("half", 3, (("n", True, 0, 1),)),
            TypeError,
            "function must be callable, not int",
        ),
        (
            lambda t: t.FastProperty("sum", checked_sum),
            ValueError,
            "a property needs a method kind without arguments, not 'sum'",
        ),
        (
            lambda t: t.accept_number_type(bool, False),
            ValueError,
            "bool is never taken as a number",
        ),
        (lambda t: t.accept_number_type(float, True), ValueError, "float is never taken as an int"),
        (lambda t: t.accept_number_type(1.0, False), TypeError, "kind must be a type, not 1.0"),
    ],
    ids=[
        "unknown-kind",
        "rule-count",
        "int-bounds",
        "not-callable",
        "property-kind",
        "accept-bool",
        "accept-float-for-int",
        "accept-not-a-type",
    ],
)
def test_a_fast_call_refuses_a_bad_declaration(make, error, message):
    with pytest.raises(error) as raised:
        make(toolkit())
    assert str(raised.value) == message


if __name__ == "__main__":
    print(json.dumps({"mode": toolkit().FAST_CALLS, "outcomes": fast_outcomes()}))
