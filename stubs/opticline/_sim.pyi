"""Mock platform and simulator access for the ternsim package (internal).

Units: world positions in cm, angles in rad, wheel radius and track width in m, motor
commands and wheel speeds in rad/s, times in s.
"""

from typing import Any


def attach(config: dict[str, Any], enabled: bool = True) -> None:
    """Builds a simulation from a dict of its fields and attaches it to the platform, replacing
    any attached one. Unknown fields raise ValueError."""


def detach() -> None:
    """Detaches and destroys the attached simulation, if any."""


def is_attached() -> bool:
    """Whether a simulation is attached."""


def set_enabled(enabled: bool) -> None:
    """Whether analog reads advance simulated time."""


def set_max_step(seconds: float) -> None:
    """Upper bound (s, positive and finite) of the simulation step taken by one analog read."""


def set_motor_command(index: int, command: float) -> None:
    """Sets the target wheel speed (rad/s) of motor command index 0..3."""


def state() -> dict[str, Any]:
    """Pose, motor commands, wheel speeds, wheel travel, angular velocity and trajectory
    length of the attached simulation (RuntimeError when none is attached)."""


def trajectory(start: int = 0) -> list[tuple[float, float, float]]:
    """Poses (x, y, theta) of the trajectory from index ``start`` on."""


def sample(port: int) -> int | None:
    """Reading of the simulated sensor on ``port`` (0..5) at the current pose, or None when no
    simulated sensor sits there; no simulated time passes."""


def analog_read(port: int) -> int:
    """The platform's reading of ``port``, 0..1023 (0 for ports outside 0..5)."""


def set_analog_value(port: int, value: int) -> None:
    """Sets the stored value (0..65535) of analog port 0..5."""


def analog_value(port: int) -> int:
    """The stored value of analog port 0..5."""


def use_virtual_clock() -> None:
    """Deterministic time: sleeps advance a virtual clock, which restarts at 0 and drives the
    simulation and the calibration routine's timing."""


def use_real_clock() -> None:
    """Real time: the steady clock and real sleeps."""


def clock_mode() -> str:
    """'deterministic' or 'real'."""


def now() -> float:
    """Seconds on the clock in use (virtual time in deterministic mode)."""


def sleep(seconds: float) -> None:
    """Sleeps on the clock in use; in deterministic mode returns at once after advancing
    virtual time."""
