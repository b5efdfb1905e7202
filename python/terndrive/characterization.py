"""Finding a motor's feedforward coefficients from how it answers a slow ramp and sudden steps.

The mechanism is taken to follow, from one period of length dt to the next, the discrete model

    u = kA * (v' - v) / dt + kV * v + kS * sign(v)

where u is the command held during the period, v the speed at its start and v' at its end: a
first-order motor with viscous and Coulomb friction, stepped once per period. `characterize`
drives it through a quasistatic ramp each way (where kV and kS show) and a step each way (where
kA shows), and fits the three coefficients by least squares.

Speeds come from encoder counts, so the acceleration of one period is a second difference of
whole ticks and mostly quantization noise at a fine period. The fit therefore uses the model
summed over each stretch of samples in which the mechanism kept moving: summed from period m
to period n, the speeds telescope and the sum of the speeds is the distance travelled,

    dt * sum(u) = kA * (v_n - v_m) + kV * (p_n - p_m) + kS * dt * sum(sign(v))

whose columns carry the tick quantization of their end points only, not of every period.
Periods where the encoder stood still are left out: a resting mechanism is held by static
friction, which the model does not describe.
"""

from __future__ import annotations

import math
import os
from typing import NamedTuple

import foundation
import numpy as np

from . import _checks
from .kinematics import DEFAULT_TICKS_PER_REV

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

#: Fewest periods with the mechanism moving that a fit accepts.
MIN_MOVING_SAMPLES = 20
# The mechanism counts as at rest once the encoder has not changed for this long (s).
_QUIET_TIME = 0.25


class CharacterizationError(ValueError):
    """The run's data cannot give a trustworthy fit; the message says what to change."""


class Sample(NamedTuple):
    """One period of the run: its start `time` (s from the start of the run), the `command`
    applied for it and the encoder's `ticks` read at its start."""

    time: float
    command: float
    ticks: int


class CharacterizationResult:
    """What `characterize` found: `feedforward` (kS, kV, kA in command units per rad/s and rad/s^2
    of the wheel), `r_squared`, the `samples` of the run, and the `period` and `ticks_per_rev`
    it ran with.

    `r_squared` is the share of the variance of the measured speed, over the periods where the
    mechanism moved, that the fitted model explains when it is run under the same commands from
    the first speed of each stretch of movement (`model_velocities`): near 1 for a mechanism that
    follows the model, lower where it does not (backlash, a load that changes, a speed limit).
    """

    def __init__(
        self,
        feedforward: foundation.Feedforward,
        r_squared: float,
        samples: tuple[Sample, ...],
        final_ticks: int,
        period: float,
        ticks_per_rev: int,
    ):
        self.feedforward = feedforward
        self.r_squared = r_squared
        self.samples = samples
        self.final_ticks = final_ticks
        self.period = period
        self.ticks_per_rev = ticks_per_rev

    @property
    def times(self) -> np.ndarray:
        """Start time (s) of every period."""
        return np.array([s.time for s in self.samples])

    @property
    def commands(self) -> np.ndarray:
        """Command applied in every period."""
        return np.array([s.command for s in self.samples])

    @property
    def velocities(self) -> np.ndarray:
        """Mean speed (rad/s) over every period, from the encoder counts at its ends."""
        return _data(self.samples, self.final_ticks, self.period, self.ticks_per_rev)[1]

    def model_velocities(self) -> np.ndarray:
        """The speed (rad/s) over every period that the fitted model gives, run under the applied
        commands from the measured speed before each stretch of movement; NaN where the
        mechanism stood still at either end of the period."""
        _, w = _data(self.samples, self.final_ticks, self.period, self.ticks_per_rev)
        return _model_speeds(w, self.commands, self.feedforward, self.period)

    def save_plot(self, path: str | os.PathLike[str]) -> None:
        """Saves a picture of the run (PNG, or what the file name's extension says): the measured
        speed over time with the fitted model's, and the command against the measured speed
        with the fitted steady-state line kS * sign(v) + kV * v."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        times, w, commands = self.times, self.velocities, self.commands
        ff = self.feedforward
        moving = _moving_rows(w)

        figure = Figure(figsize=(9, 7), layout="constrained")
        FigureCanvasAgg(figure)
        speed, steady = figure.subplots(2, 1)
        end_times = times + self.period
        speed.plot(end_times, w, color="0.55", linewidth=1.0, label="measured")
        speed.plot(end_times, self.model_velocities(), linewidth=1.0, label="fitted model")
        speed.set_xlabel("time [s]")
        speed.set_ylabel("speed [rad/s]")
        speed.legend(loc="upper right")
        speed.set_title(f"kS={ff.kS:.4g}  kV={ff.kV:.4g}  kA={ff.kA:.4g}  R²={self.r_squared:.4f}")
        steady.plot(
            w[moving - 1],
            commands[moving],
            ".",
            color="0.55",
            markersize=2.5,
            label="applied while moving",
        )
        top = float(np.max(np.abs(w))) if len(w) else 1.0
        for sign in (-1.0, 1.0):
            v = np.linspace(0.0, sign * top, 50)
            steady.plot(
                v,
                ff.kS * sign + ff.kV * v,
                color="C1",
                label="kS sign(v) + kV v" if sign > 0 else None,
            )
        steady.set_xlabel("speed at the start of the period [rad/s]")
        steady.set_ylabel("command")
        steady.legend(loc="upper left")
        figure.savefig(os.fspath(path), dpi=100)

    def __repr__(self) -> str:
        return (
            f"CharacterizationResult({self.feedforward}, r_squared={self.r_squared:.4f}, "
            f"samples={len(self.samples)})"
        )


def _data(
    samples: tuple[Sample, ...], final_ticks: int, period: float, ticks_per_rev: int
) -> tuple[np.ndarray, np.ndarray]:
    """Encoder positions (rad, from the first reading) at the start of every period and at the
    end of the last, and the mean speed (rad/s) over every period."""
    first = samples[0].ticks
    # Integer differences first: the counts themselves may be far beyond a float's exact range.
    counts = np.array([s.ticks - first for s in samples] + [final_ticks - first], dtype=float)
    positions = counts * (2.0 * math.pi / ticks_per_rev)
    return positions, np.diff(positions) / period


def _moving_rows(w: np.ndarray) -> np.ndarray:
    """Periods i >= 1 whose speed and whose previous period's speed are both non-zero."""
    moving = w != 0.0
    return np.flatnonzero(moving[1:] & moving[:-1]) + 1


def _model_speeds(
    w: np.ndarray, commands: np.ndarray, ff: foundation.Feedforward, period: float
) -> np.ndarray:
    """The model's speed over each moving period, run from the measured speed before each
    stretch of consecutive moving periods; NaN elsewhere."""
    result = np.full(len(w), np.nan)
    moving = _moving_rows(w)
    if not len(moving) or ff.kA == 0.0:
        return result
    for stretch in np.split(moving, np.flatnonzero(np.diff(moving) != 1) + 1):
        v = w[stretch[0] - 1]
        for i in stretch:
            v += period * (commands[i] - ff.kV * v - ff.kS * math.copysign(1.0, v)) / ff.kA
            result[i] = v
    return result


def _schedule(
    period: float,
    ramp_rate: float,
    ramp_time: float,
    step: float,
    step_time: float,
) -> list[tuple[str, Callable[[int], float], int]]:
    """The run's phases: a name, the command of the phase's j-th period, and its length in
    periods (0 for a rest, which lasts until the mechanism stands still)."""
    ramp = max(1, round(ramp_time / period))
    hold = max(1, round(step_time / period))
    rest = ("rest", lambda j: 0.0, 0)
    return [
        ("ramp forward", lambda j: ramp_rate * period * j, ramp),
        rest,
        ("ramp backward", lambda j: -ramp_rate * period * j, ramp),
        rest,
        ("step forward", lambda j: step, hold),
        rest,
        ("step backward", lambda j: -step, hold),
        rest,
    ]


def characterize(
    apply: Callable[[float], object],
    read: Callable[[], int],
    sleep: Callable[[], object],
    *,
    period: float,
    ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
    ramp_rate: float = 1.0,
    ramp_time: float = 8.0,
    step: float = 6.0,
    step_time: float = 1.0,
    max_rest: float = 3.0,
) -> CharacterizationResult:
    """Drives one mechanism through a test run and fits its feedforward coefficients.

    The run: a ramp of the command from 0 at `ramp_rate` (command units per second) for
    `ramp_time` seconds, the same backwards, then a step to `step` held for `step_time`
    seconds, and the same backwards; after each phase the command is 0 until the encoder
    has stood still for a quarter second (at most `max_rest` seconds). Every period of `period`
    seconds it calls `read()` (the encoder's count, whole ticks of `ticks_per_rev` per
    revolution, counting up when a positive command drives), then `apply(command)`, then
    `sleep()`, which must return one period after the previous return. The command is 0 at the
    end.

    The ramp should be slow enough for the acceleration to matter little, and the steps large
    enough to reach a good part of the top speed within `step_time`; the defaults suit a wheel
    commanded in rad/s. Raises `CharacterizationError` when the data cannot give a fit.
    """
    period = _checks.number("period", period, positive=True)
    ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
    ramp_rate = _checks.number("ramp_rate", ramp_rate, positive=True)
    ramp_time = _checks.number("ramp_time", ramp_time, positive=True)
    step = _checks.number("step", step, positive=True)
    step_time = _checks.number("step_time", step_time, positive=True)
    max_rest = _checks.number("max_rest", max_rest)
    if max_rest < 0.0:
        raise ValueError(f"max_rest: must not be negative, got {max_rest!r}")
    quiet = max(2, math.ceil(_QUIET_TIME / period))

    samples: list[Sample] = []
    try:
        for _name, command_at, length in _schedule(period, ramp_rate, ramp_time, step, step_time):
            if length:
                for j in range(length):
                    samples.append(
                        _period(apply, read, sleep, len(samples) * period, command_at(j))
                    )
                continue
            still, limit = 0, len(samples) + max(quiet, round(max_rest / period))
            while still < quiet and len(samples) < limit:
                samples.append(_period(apply, read, sleep, len(samples) * period, 0.0))
                still = (
                    still + 1 if len(samples) > 1 and samples[-1].ticks == samples[-2].ticks else 0
                )
        final_ticks = _checks.ticks("read()", read())
    finally:
        apply(0.0)
    return fit(samples, final_ticks, period=period, ticks_per_rev=ticks_per_rev)


def _period(
    apply: Callable[[float], object],
    read: Callable[[], int],
    sleep: Callable[[], object],
    time: float,
    command: float,
) -> Sample:
    ticks = _checks.ticks("read()", read())
    apply(command)
    sleep()
    return Sample(time, command, ticks)


def fit(
    samples: list[Sample] | tuple[Sample, ...],
    final_ticks: int,
    *,
    period: float,
    ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
) -> CharacterizationResult:
    """Fits the model to a run recorded elsewhere: `samples` one per period, and the encoder's
    count `final_ticks` at the end of the last period."""
    period = _checks.number("period", period, positive=True)
    ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
    samples = tuple(samples)
    if len(samples) < 2:
        raise CharacterizationError(
            f"too few samples: the run has {len(samples)} periods; lengthen it or shorten period"
        )
    positions, w = _data(samples, final_ticks, period, ticks_per_rev)
    commands = np.array([s.command for s in samples])
    if not np.any(w):
        largest = float(np.max(np.abs(commands)))
        raise CharacterizationError(
            "no movement: the encoder never changed during the run (the largest command was "
            f"{largest:g}); check that read() counts the mechanism that apply() drives, or "
            "raise step and ramp_rate * ramp_time"
        )
    moving = _moving_rows(w)
    if len(moving) < MIN_MOVING_SAMPLES:
        raise CharacterizationError(
            f"too few samples: the mechanism moved in {len(moving)} periods, at least "
            f"{MIN_MOVING_SAMPLES} are needed; raise step or ramp_rate, lengthen step_time and "
            "ramp_time, or shorten period"
        )

    # Each stretch of consecutive moving periods m..n gives one row per end point j in m..n.
    rows, targets = [], []
    breaks = np.flatnonzero(np.diff(moving) != 1) + 1
    for stretch in np.split(moving, breaks):
        m = stretch[0]
        signs = np.sign(w[stretch - 1])
        targets.append(period * np.cumsum(commands[stretch]))
        rows.append(
            np.column_stack(
                (
                    w[stretch] - w[m - 1],  # kA: change of speed
                    positions[stretch] - positions[m - 1],  # kV: distance travelled
                    period * np.cumsum(signs),  # kS: time moving, signed
                )
            )
        )
    matrix, target = np.vstack(rows), np.concatenate(targets)
    scale = np.linalg.norm(matrix, axis=0)
    scale[scale == 0.0] = 1.0
    solution, _, rank, _ = np.linalg.lstsq(matrix / scale, target, rcond=None)
    if rank < 3:
        raise CharacterizationError(
            "the run cannot tell kS, kV and kA apart (the mechanism moved in one way only); "
            "make sure both the ramps and the steps move it"
        )
    k_a, k_v, k_s = (float(x) for x in solution / scale)
    if not k_v > 0.0:
        raise CharacterizationError(
            f"the fit gave kV={k_v:.4g}, not positive: the encoder seems to count against the "
            "command; negate read() or apply() so that a positive command counts up"
        )

    feedforward = foundation.Feedforward(k_s, k_v, k_a)
    modelled = _model_speeds(w, commands, feedforward, period)[moving]
    observed = w[moving]
    total = float(np.sum((observed - observed.mean()) ** 2))
    residual = float(np.sum((observed - modelled) ** 2))
    r_squared = 1.0 - residual / total if total > 0.0 else 0.0
    return CharacterizationResult(
        feedforward,
        r_squared,
        samples,
        _checks.ticks("final_ticks", final_ticks),
        period,
        ticks_per_rev,
    )
