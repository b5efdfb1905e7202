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

#: Analog ports (inclusive range) the platform reads and a sensor can be mounted on.
PORT_MIN, PORT_MAX = _sim.PORT_MIN, _sim.PORT_MAX
#: Motor command indices (inclusive range) a wheel can take its command from.
MOTOR_INDEX_MIN, MOTOR_INDEX_MAX = _sim.MOTOR_INDEX_MIN, _sim.MOTOR_INDEX_MAX
_STORED_VALUE_MAX = 65535  # a stored port value is an unsigned 16-bit number
# The calls below check their arguments inline for the common case (a plain int or float within
# range) and leave everything else to the field checks, which raise the errors; a Python call
# costs about as much as the native call it wraps.
_PLAIN_NUMBERS = frozenset((int, float))
# The largest magnitude the checks accept (that of a 32-bit float); a range test against it also
# rejects inf, NaN and integers too large for a float.
_FLOAT_MAX = _checks.FLOAT32_MAX


def native():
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


def now() -> float:
    """Seconds on the clock in use: virtual time in deterministic mode (0 when it was selected),
    otherwise a monotonic clock with an arbitrary origin."""
    return _sim.now()


def sleep(seconds: float) -> None:
    """Sleeps on the clock in use (in deterministic mode it returns at once after advancing
    virtual time by `seconds`), then steps an attached, enabled simulation up to now, so a read
    right after it finds nothing left to step."""
    if type(seconds) not in _PLAIN_NUMBERS or not 0 <= seconds <= _FLOAT_MAX:
        seconds = _checks.number("seconds", seconds, minimum=0)
    _sim.sleep(seconds)


def set_max_step(seconds: float) -> None:
    """Upper bound (s) of the simulation step that one analog read can take."""
    seconds = _checks.number("seconds", seconds, positive=True)
    _sim.set_max_step(seconds)


def set_analog_value(port: int, value: int) -> None:
    """Sets the stored value of analog port 0..5, used by reads of ports without a simulated
    sensor. The platform reads a stored value v as about 11 x v plus a little noise, clamped to
    0..1023 (so 50 reads 549 or 550, and 93 or more reads 1023)."""
    if (
        type(port) is not int
        or type(value) is not int
        or not (PORT_MIN <= port <= PORT_MAX and 0 <= value <= _STORED_VALUE_MAX)
    ):
        port = _checks.integer("port", port, PORT_MIN, PORT_MAX)
        value = _checks.integer("value", value, 0, _STORED_VALUE_MAX)
    _sim.set_analog_value(port, value)


def analog_value(port: int) -> int:
    """The stored value of analog port 0..5 (512 until set)."""
    if type(port) is not int or not PORT_MIN <= port <= PORT_MAX:
        port = _checks.integer("port", port, PORT_MIN, PORT_MAX)
    return _sim.analog_value(port)


def read_analog(port: int) -> int:
    """The platform's reading of analog port 0..5, exactly as a sensor on that port reads it
    (so it may advance an attached simulation)."""
    if type(port) is not int or not PORT_MIN <= port <= PORT_MAX:
        port = _checks.integer("port", port, PORT_MIN, PORT_MAX)
    return _analog_read(port)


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
    "set_analog_value",
    "set_clock",
    "set_max_step",
    "sleep",
]
