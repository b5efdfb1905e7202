"""The mock platform under `opticline`'s sensors: stored analog values, raw reads, and the clock.

Clock modes:

- "real" (the default): the simulation advances with the steady clock, sleeps are real, and the
  calibration routine samples in real time.
- "deterministic": time is virtual and stands still until someone sleeps. `sleep` returns at
  once after moving it forward, and so do the 10 ms pauses of
  `opticline.IRSensorCalibration.calibrateSensors`, so a program that paces itself with
  `ternsim.sleep` moves the simulated robot the same way on every run, in a fraction of the
  real time. Selecting it restarts virtual time at 0.

Time moves the robot: `sleep` advances an attached, enabled simulation by all the time that has
passed since its previous step, in steps of at most `max_step` (0.05 s by default), on either
clock; `Simulation.run_for` does the same for a program that reads nothing. Each analog read
also advances it by the time since the previous step, but by one step of at most `max_step`
(time beyond it is dropped), so a loop that paces itself with `sleep` moves the robot as far as
the elapsed time says whatever its rhythm, while one that only reads should read at least every
50 ms.
"""

from __future__ import annotations

import opticline

from . import _checks
from ._checks import FieldError

CLOCK_MODES = ("real", "deterministic")

_sim = opticline._sim
_analog_read = _sim.analog_read
_read_encoder = _sim.read_encoder
_now = _sim.now
_sleep = _sim.sleep

#: Analog ports (inclusive range) the platform reads and a sensor can be mounted on.
PORT_MIN, PORT_MAX = _sim.PORT_MIN, _sim.PORT_MAX
#: Motor command indices (inclusive range) a wheel can take its command from.
MOTOR_INDEX_MIN, MOTOR_INDEX_MAX = _sim.MOTOR_INDEX_MIN, _sim.MOTOR_INDEX_MAX

#: The rules of the platform's arguments.
PORT = _checks.Integer(PORT_MIN, PORT_MAX)
MOTOR_INDEX = _checks.Integer(MOTOR_INDEX_MIN, MOTOR_INDEX_MAX)
STORED_VALUE = _checks.Integer(0, 65535)  # a stored port value is an unsigned 16-bit number
SECONDS = _checks.Number(minimum=0)
COMMAND = _checks.COMMAND  # a wheel speed (rad/s), within _checks.COMMAND_LIMIT

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, TypeVar

    _Function = TypeVar("_Function", bound=Callable[..., Any])
    _Value = TypeVar("_Value")


def native_fast_path(
    kind: str, result_type: type | None = None, **rules: _checks.Integer | _checks.Number
) -> Callable[[_Function], _Function]:
    """Decorator for the calls a control loop makes on every step. `rules` gives each parameter
    of the decorated function (after `self`) its rule, once: the function is wrapped in the
    checks of the rules (raising FieldError), and in front of that a native fast path
    (`opticline._sim.FastCall`) answers the calls whose arguments all pass their rules, by
    position or by keyword, by doing the function's platform call without a Python frame.
    Every other call reaches the checks unchanged. `kind` names the native call, and
    `result_type` the tuple type that a pose is returned as.

    The function's body runs only for the calls the fast path declines: every rule of its
    arguments belongs in `rules`, never in the body."""

    def wrap(function: _Function) -> _Function:
        parameters = tuple(rule.fast_rule(name) for name, rule in rules.items())
        checking = _checks.checked(function, rules) if rules else function
        return _sim.FastCall(kind, checking, parameters, result_type)  # type: ignore[return-value]

    return wrap


def native_fast_property(
    kind: str, result_type: type | None = None
) -> Callable[[Callable[[Any], _Value]], _sim.FastProperty[_Value]]:
    """`native_fast_path` for a read-only property without arguments
    (`opticline._sim.FastProperty`): the decorated function reads the value the checked way."""

    def wrap(fget: Callable[[Any], _Value]) -> _sim.FastProperty[_Value]:
        return _sim.FastProperty(kind, fget, result_type)

    return wrap


def native() -> Any:
    """The native access module, `opticline._sim`."""
    return _sim


def set_clock(mode: str) -> None:
    """Selects the clock: "real" or "deterministic" (see the module documentation)."""
    if mode not in CLOCK_MODES:
        raise FieldError(
            "mode", f"unknown clock mode {_checks.show(mode)} (expected 'real' or 'deterministic')"
        )
    if mode == "deterministic":
        _sim.use_virtual_clock()
    else:
        _sim.use_real_clock()


def clock() -> str:
    """The clock mode in use: "real" or "deterministic"."""
    return _sim.clock_mode()


@native_fast_path("now")
def now() -> float:
    """Seconds on the clock in use: virtual time in deterministic mode (0 when it was selected),
    otherwise a monotonic clock with an arbitrary origin."""
    return _now()


@native_fast_path("sleep", seconds=SECONDS)
def sleep(seconds: float) -> None:
    """Sleeps on the clock in use (in deterministic mode it returns at once after advancing
    virtual time by `seconds`), then steps an attached, enabled simulation up to now, so a read
    right after it finds nothing left to step."""
    _sleep(seconds)


def set_max_step(seconds: float) -> None:
    """Upper bound (s) of the simulation step that one analog read can take."""
    seconds = _checks.number("seconds", seconds, positive=True)
    _sim.set_max_step(seconds)


@native_fast_path("set_analog_value", port=PORT, value=STORED_VALUE)
def set_analog_value(port: int, value: int) -> None:
    """Sets the stored value of analog port 0..5, used by reads of ports without a simulated
    sensor. The platform reads a stored value v as about 11 x v plus a little noise, clamped to
    0..1023 (so 50 reads 549 or 550, and 93 or more reads 1023)."""
    _sim.set_analog_value(port, value)


@native_fast_path("analog_value", port=PORT)
def analog_value(port: int) -> int:
    """The stored value of analog port 0..5 (512 until set)."""
    return _sim.analog_value(port)


@native_fast_path("analog_read", port=PORT)
def read_analog(port: int) -> int:
    """The platform's reading of analog port 0..5, exactly as a sensor on that port reads it
    (so it may advance an attached simulation)."""
    return _analog_read(port)


@native_fast_path("read_encoder", motor=MOTOR_INDEX)
def read_encoder(motor: int) -> int:
    """Whole ticks counted so far by the encoder of the wheel that motor command index `motor`
    (0..3) drives in the attached simulation: positive when the motor turns in its own positive
    direction (a wheel mounted inverted counts as its motor turns, so a positive command counts
    up), `Robot.encoder_ticks_per_rev` per revolution, from 0 at the attach. 0 for an index that
    drives no wheel. No simulated time passes: the count is that of the last step (a loop paced
    by `sleep` reads it up to date). RuntimeError when no simulation is attached."""
    return _read_encoder(motor)


__all__ = [
    "CLOCK_MODES",
    "FieldError",
    "MOTOR_INDEX_MAX",
    "MOTOR_INDEX_MIN",
    "PORT_MAX",
    "PORT_MIN",
    "analog_value",
    "clock",
    "now",
    "read_analog",
    "read_encoder",
    "set_analog_value",
    "set_clock",
    "set_max_step",
    "sleep",
]
