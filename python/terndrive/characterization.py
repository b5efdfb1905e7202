"""Finding a motor's feedforward coefficients from how it answers a slow ramp and sudden steps.

The mechanism is taken to follow, from one period of length dt to the next, the discrete model

    u = kA * (v' - v) / dt + kV * v + kS * sign(v)

where u is the command held during the period, v the speed at its start and v' at its end: a
first-order motor with viscous and Coulomb friction, stepped once per period. A resting
mechanism starts only once |u| exceeds kS, and one coasting with u = 0 comes to rest rather
than reversing. `characterize` drives it through a quasistatic ramp each way (where kV and kS
show) and a step each way (where kA shows), and fits the three coefficients.

Speeds come from encoder counts, so the speed of one period is whole ticks over dt, and its
change from one period to the next mostly quantization noise on a coarse encoder. The fit
therefore compares positions, not speeds: it runs the model over the recorded commands from
the recorded start and chooses the coefficients whose simulated encoder position follows the
measured one best (least squares, Gauss-Newton with a damped step), each position carrying the
quantization of one reading only. A least-squares fit of the model summed over each stretch of
movement gives the first guess.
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
    from collections.abc import Callable, Sequence

#: Fewest periods with the encoder changing that a fit accepts.
MIN_MOVING_SAMPLES = 20
#: Fewest encoder ticks per period, at the speed a step reaches, for its acceleration to show.
MIN_STEP_TICKS_PER_PERIOD = 1.5
#: Most periods that one run may plan.
MAX_PERIODS = 1_000_000
# The mechanism counts as at rest once the encoder has not changed for this long (s).
_QUIET_TIME = 0.25
# Speeds and commands at most this far from 0 count as 0 in the model (rad/s).
_REST = 1e-4


class CharacterizationError(ValueError):
    """The run's data cannot give a trustworthy fit; the message says what to change."""


class Sample(NamedTuple):
    """One period of the run: its start `time` (s from the start of the run), the `command`
    applied for it and the encoder's `ticks` read at its start."""

    time: float
    command: float
    ticks: int


def continuous_feedforward(
    feedforward: foundation.Feedforward, period: float
) -> foundation.Feedforward:
    """The coefficients of the continuous-time model u = kS sign(v) + kV v + kA dv/dt that, stepped
    once per `period` as the simulator steps its wheels, gives the period-bound `feedforward`.

    The mechanism is taken to approach its command, a target speed, with a time constant tau,
    slowed by viscous friction b and Coulomb friction c: continuously kA = tau, kV = 1 + b tau and
    kS = c tau, and per period kA = 1/k, kV = 1 + b/k and kS = c/k with k = (1 - exp(-dt/tau))/dt.
    So tau = -dt / ln(1 - dt/kA), and kV - 1 and kS scale by tau/kA. Needs kA > period."""
    dt = _checks.number("period", period, positive=True)
    k_a = feedforward.kA
    if not k_a > dt:
        raise ValueError(
            f"feedforward.kA: must be above the period ({dt:g} s) to convert, got {k_a!r}"
        )
    tau = -dt / math.log1p(-dt / k_a)
    scale = tau / k_a
    return foundation.Feedforward(feedforward.kS * scale, 1.0 + (feedforward.kV - 1.0) * scale, tau)


class CharacterizationResult:
    """What `characterize` found.

    - `feedforward`: kS, kV, kA of the discrete model of one `period` (command units per rad/s and
      per rad/s^2 of the wheel), for a loop that computes its acceleration as the change of the
      target speed over one period at this period;
    - `continuous`: the same mechanism's continuous-time coefficients, for a feedforward given a
      continuously computed acceleration (another period, a trajectory's acceleration);
    - `velocity_r_squared`: the share of the variance of the measured speed (every period's, from
      the encoder counts) that the fitted model explains when it is run under the recorded
      commands from the recorded start (`simulated_velocities`), its speed counted by an encoder
      like the mechanism's, so that the quantization that both share does not count against it;
    - `rmse`: the root-mean-square difference of those two speeds (rad/s, the unit of the
      command's target speed);
    - `r_squared`: the same share over the periods where the mechanism moved, the model restarted
      from the measured speed before each stretch of movement (`model_velocities`);
    - the `samples` of the run, and the `period` and `ticks_per_rev` it ran with.
    """

    def __init__(
        self,
        feedforward: foundation.Feedforward,
        r_squared: float,
        samples: tuple[Sample, ...],
        final_ticks: int,
        period: float,
        ticks_per_rev: int,
        *,
        velocity_r_squared: float,
        rmse: float,
        start: float = 0.0,
    ):
        self.feedforward = feedforward
        self.continuous = continuous_feedforward(feedforward, period)
        self.r_squared = r_squared
        self.velocity_r_squared = velocity_r_squared
        self.rmse = rmse
        self._start = start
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

    def simulated_velocities(self) -> np.ndarray:
        """The speed (rad/s) over every period that the fitted model gives, run under the recorded
        commands from rest at the first sample."""
        return _simulate(self.commands, _rates(self.feedforward), self.period)[0]

    def model_velocities(self) -> np.ndarray:
        """The speed (rad/s) over every period that the fitted model gives, run under the applied
        commands from the measured speed before each stretch of movement; NaN where the
        mechanism stood still at either end of the period."""
        _, w = _data(self.samples, self.final_ticks, self.period, self.ticks_per_rev)
        return _model_speeds(w, self.commands, self.feedforward, self.period)

    def save_plot(self, path: str | os.PathLike[str]) -> None:
        """Saves a picture of the run (PNG, or what the file name's extension says): the measured
        speed over time with the fitted model's, simulated over the recorded commands, and the
        command against the measured speed with the fitted steady-state line kS sign(v) + kV v."""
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
        speed.plot(
            end_times, self.simulated_velocities(), color="C0", linewidth=1.0, label="fitted model"
        )
        speed.set_xlabel("time [s]")
        speed.set_ylabel("speed [rad/s]")
        speed.legend(loc="upper right")
        speed.set_title(
            f"kS={ff.kS:.4g}  kV={ff.kV:.4g}  kA={ff.kA:.4g}  "
            f"velocity R²={self.velocity_r_squared:.4f}  RMSE={self.rmse:.3g} rad/s",
            parse_math=False,
        )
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
            f"CharacterizationResult({self.feedforward}, "
            f"velocity_r_squared={self.velocity_r_squared:.4f}, rmse={self.rmse:.4g}, "
            f"samples={len(self.samples)})"
        )


def _data(
    samples: Sequence[Sample], final_ticks: int, period: float, ticks_per_rev: int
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


def _rates(ff: foundation.Feedforward) -> tuple[float, float, float]:
    """The model per unit of kA: (1/kA, kV/kA, kS/kA), the rates it integrates."""
    return 1.0 / ff.kA, ff.kV / ff.kA, ff.kS / ff.kA


def _simulate(
    commands: np.ndarray,
    rates: tuple[float, float, float],
    period: float,
    sensitivities: bool = False,
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """The model run over `commands` from rest: the speed over every period, the position (rad)
    at every period's end, and with `sensitivities` the derivatives of those positions by the
    three rates (one row per period)."""
    a, beta, gamma = rates
    decay = 1.0 - period * beta
    n = len(commands)
    speeds, positions = np.empty(n), np.empty(n)
    rows = np.empty((n, 3)) if sensitivities else None
    v = p = 0.0
    sa = sb = sg = 0.0  # d v / d (a, beta, gamma)
    pa = pb = pg = 0.0  # d p / d (a, beta, gamma)
    for i, u in enumerate(commands.tolist()):
        if abs(v) > _REST:
            s = 1.0 if v > 0.0 else -1.0
        else:
            s = 0.0 if abs(u) <= _REST else (1.0 if u > 0.0 else -1.0)
        if abs(v) <= _REST and gamma + 1e-6 >= a * abs(u):
            new = 0.0  # static friction holds the resting mechanism
            sa = sb = sg = 0.0
        else:
            new = v * decay + period * (a * u - gamma * s)
            if abs(u) <= _REST and new * v < 0.0:
                new = 0.0  # coasting to rest, not reversing
                sa = sb = sg = 0.0
            elif rows is not None:
                sa, sb, sg = (
                    sa * decay + period * u,
                    sb * decay - period * v,
                    sg * decay - period * s,
                )
        v = new
        p += v * period
        speeds[i], positions[i] = v, p
        if rows is not None:
            pa += sa * period
            pb += sb * period
            pg += sg * period
            rows[i] = (pa, pb, pg)
    return speeds, positions, rows


def _summed_fit(
    w: np.ndarray, positions: np.ndarray, commands: np.ndarray, period: float
) -> tuple[float, float, float] | None:
    """kA, kV, kS from the model summed over every stretch of consecutive moving periods m..n:

        dt * sum(u) = kA * (v_n - v_m) + kV * (p_n - p_m) + kS * dt * sum(sign(v))

    (the speeds telescope, and their sum is the distance travelled). None when the stretches
    cannot tell the three apart."""
    moving = _moving_rows(w)
    if len(moving) < 3:
        return None
    rows, targets = [], []
    for stretch in np.split(moving, np.flatnonzero(np.diff(moving) != 1) + 1):
        m = stretch[0]
        targets.append(period * np.cumsum(commands[stretch]))
        rows.append(
            np.column_stack(
                (
                    w[stretch] - w[m - 1],
                    positions[stretch] - positions[m - 1],
                    period * np.cumsum(np.sign(w[stretch - 1])),
                )
            )
        )
    matrix, target = np.vstack(rows), np.concatenate(targets)
    scale = np.linalg.norm(matrix, axis=0)
    scale[scale == 0.0] = 1.0
    solution, _, rank, _ = np.linalg.lstsq(matrix / scale, target, rcond=None)
    if rank < 3:
        return None
    k_a, k_v, k_s = (float(x) for x in solution / scale)
    return k_a, k_v, k_s


def _windowed_guess(
    positions: np.ndarray, commands: np.ndarray, period: float
) -> tuple[float, float, float]:
    """A rough kA, kV, kS where single periods say too little: kV and kS from the mean speed and
    command over windows of a quarter second, kA for a time constant of a tenth of a second."""
    size = max(1, round(0.25 / period))
    n = len(commands) // size
    speeds = (positions[size : n * size + 1 : size] - positions[0 : (n - 1) * size + 1 : size]) / (
        size * period
    )
    mean_commands = commands[: n * size].reshape(n, size).mean(axis=1)
    moving = speeds != 0.0
    k_v, k_s = 1.0, 0.0
    if np.count_nonzero(moving) >= 2:
        matrix = np.column_stack((speeds[moving], np.sign(speeds[moving])))
        (k_v, k_s), *_ = np.linalg.lstsq(matrix, mean_commands[moving], rcond=None)
        k_v, k_s = (float(k_v), max(0.0, float(k_s))) if k_v > 0.0 else (1.0, 0.0)
    return max(0.1 * k_v, 2.0 * period), k_v, k_s


def _output_error_fit(
    positions: np.ndarray,
    commands: np.ndarray,
    period: float,
    guess: tuple[float, float, float],
    tick: float,
    *,
    without_static: bool = False,
) -> tuple[tuple[float, float, float], float, float]:
    """The rates (1/kA, kV/kA, kS/kA) whose simulated position follows the measured one best, the
    position of the first reading within its tick (rad), and the sum of squared differences.
    Each measured position lies up to a tick past the reading, hence the half tick added; the
    starting position is fitted along with the rates. With `without_static`, kS stays 0."""
    k_a, k_v, k_s = guess
    if without_static:
        k_s = 0.0
    free = np.array([True, True, not without_static, True])
    theta = np.array([1.0 / k_a, k_v / k_a, k_s / k_a, 0.0])
    measured = positions[1:] - positions[0] + 0.5 * tick

    def residuals(params: np.ndarray, jacobian: bool) -> tuple[np.ndarray, np.ndarray | None]:
        _, simulated, rows = _simulate(
            commands, (params[0], params[1], params[2]), period, jacobian
        )
        full = None
        if rows is not None:
            full = np.column_stack((rows, np.ones(len(rows)))) * free
        return simulated + params[3] - measured, full

    def valid(params: np.ndarray) -> bool:
        # A positive rate of approach, and a decay that keeps the stepped model stable.
        return bool(params[0] > 0.0 and 0.0 < period * params[1] < 2.0)

    if not valid(theta):
        theta[:3] = (0.5 / period, 0.5 / period, 0.0)
    r, jac = residuals(theta, True)
    cost = float(r @ r)
    damping = 1e-3
    for _ in range(100):
        assert jac is not None
        normal = jac.T @ jac + np.diag(~free * 1.0)
        gradient = jac.T @ r
        improved = False
        while damping < 1e12:
            step = np.linalg.solve(normal + damping * np.diag(np.diag(normal) + 1e-300), -gradient)
            trial = theta + step
            if valid(trial):
                r_trial, _ = residuals(trial, False)
                trial_cost = float(r_trial @ r_trial)
                if trial_cost < cost:
                    improved = True
                    break
            damping *= 10.0
        if not improved:
            break
        converged = cost - trial_cost <= 1e-12 * cost + 1e-300
        theta, cost = trial, trial_cost
        damping = max(damping / 10.0, 1e-9)
        if converged or np.all(np.abs(step[:3]) <= 1e-10 * np.abs(theta[:3]) + 1e-300):
            break
        r, jac = residuals(theta, True)
    start = min(max(float(theta[3]), 0.0), math.nextafter(tick, 0.0))
    return (float(theta[0]), float(theta[1]), float(theta[2])), start, cost


def _step_ticks_per_period(
    samples: Sequence[Sample], final_ticks: int
) -> tuple[float, float] | None:
    """The fewest encoder ticks per period that the mechanism averaged over the second half of a
    step, and that step's command; None when the run has no step. A step is a command that jumps
    by more than a quarter of the largest command and is then held for at least four periods."""
    commands = [s.command for s in samples]
    counts = [s.ticks for s in samples] + [final_ticks]
    largest = max(abs(c) for c in commands)
    fewest: tuple[float, float] | None = None
    i = 1
    while i < len(commands):
        if abs(commands[i] - commands[i - 1]) > 0.25 * largest and commands[i] != 0.0:
            end = i
            while end < len(commands) and commands[end] == commands[i]:
                end += 1
            if end - i >= 4:
                middle = (i + end) // 2
                per_period = abs(counts[end] - counts[middle]) / (end - middle)
                if fewest is None or per_period < fewest[0]:
                    fewest = (per_period, abs(commands[i]))
            i = end
        else:
            i += 1
    return fewest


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


def _checked_plan(
    period: object,
    ramp_rate: object,
    ramp_time: object,
    step: object,
    step_time: object,
    max_rest: object,
) -> tuple[float, float, float, float, float, float]:
    """The run's settings, checked, and the plan no longer than `MAX_PERIODS` periods."""
    period = _checks.number("period", period, positive=True)
    ramp_rate = _checks.number("ramp_rate", ramp_rate, positive=True)
    ramp_time = _checks.number("ramp_time", ramp_time, positive=True)
    step = _checks.number("step", step, positive=True)
    step_time = _checks.number("step_time", step_time, positive=True)
    max_rest = _checks.number("max_rest", max_rest)
    if max_rest < 0.0:
        raise ValueError(f"max_rest: must not be negative, got {max_rest!r}")
    # Planned in floats: with a tiny period the counts are beyond any integer loop.
    longest = 2.0 * ramp_time + 2.0 * step_time + 4.0 * max(max_rest, _QUIET_TIME)
    planned = longest / period
    if not planned <= MAX_PERIODS:
        raise ValueError(
            f"period: {period:g} s would plan {planned:.3g} periods for the run's "
            f"{longest:g} s, more than {MAX_PERIODS:,}; use the control loop's period (a few ms "
            "or more) or shorten ramp_time, step_time and max_rest"
        )
    return period, ramp_rate, ramp_time, step, step_time, max_rest


def _run(
    applies: Sequence[Callable[[float], object]],
    reads: Sequence[Callable[[], int]],
    sleep: Callable[[], object],
    period: float,
    phases: list[tuple[str, Callable[[int], float], int]],
    max_rest: float,
    signs: Sequence[float] | None = None,
) -> tuple[list[list[Sample]], list[int]]:
    """Runs the phases on one or more mechanisms at once (mechanism i gets the command times
    `signs[i]`), each period reading every encoder, then applying every command, then sleeping;
    a rest lasts until every encoder has stood still. Every command is 0 at the end. Returns
    each mechanism's samples and its final count."""
    signs = signs or [1.0] * len(applies)
    quiet = max(2, math.ceil(_QUIET_TIME / period))
    runs: list[list[Sample]] = [[] for _ in applies]

    def one_period(command: float) -> bool:
        """Runs a period; True when no encoder changed since the previous one."""
        time = len(runs[0]) * period
        counts = [_checks.ticks("read()", read()) for read in reads]
        for apply, sign in zip(applies, signs):
            apply(sign * command)
        sleep()
        still = bool(runs[0]) and all(r[-1].ticks == c for r, c in zip(runs, counts))
        for r, count, sign in zip(runs, counts, signs):
            r.append(Sample(time, sign * command, count))
        return still

    try:
        for _name, command_at, length in phases:
            if length:
                for j in range(length):
                    one_period(command_at(j))
                continue
            still, limit = 0, len(runs[0]) + max(quiet, round(max_rest / period))
            while still < quiet and len(runs[0]) < limit:
                still = still + 1 if one_period(0.0) else 0
        finals = [_checks.ticks("read()", read()) for read in reads]
    finally:
        for apply in applies:
            apply(0.0)
    return runs, finals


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
    min_velocity_r_squared: float = 0.9,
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
    commanded in rad/s. Raises `CharacterizationError` when the data cannot give a fit that can
    be trusted (see `fit`), ValueError for a plan of more than `MAX_PERIODS` periods.
    """
    period, ramp_rate, ramp_time, step, step_time, max_rest = _checked_plan(
        period, ramp_rate, ramp_time, step, step_time, max_rest
    )
    ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
    min_velocity_r_squared = _checks.number("min_velocity_r_squared", min_velocity_r_squared)
    phases = _schedule(period, ramp_rate, ramp_time, step, step_time)
    (samples,), (final_ticks,) = _run([apply], [read], sleep, period, phases, max_rest)
    return fit(
        samples,
        final_ticks,
        period=period,
        ticks_per_rev=ticks_per_rev,
        min_velocity_r_squared=min_velocity_r_squared,
    )


def fit(
    samples: Sequence[Sample],
    final_ticks: int,
    *,
    period: float,
    ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
    min_velocity_r_squared: float = 0.9,
) -> CharacterizationResult:
    """Fits the model to a run recorded elsewhere: `samples` one per period, starting at rest, and
    the encoder's count `final_ticks` at the end of the last period.

    Raises `CharacterizationError`, saying what to change, when the encoder never moved, moved
    in too few periods, counted against the command, or was too coarse for the period (fewer
    than `MIN_STEP_TICKS_PER_PERIOD` ticks per period at a step); when a coefficient comes out
    negative or zero (kS < 0, kV <= 0, kA <= 0, or kA within one period: the mechanism answers
    faster than the period shows); and when the fitted model, run over the recorded commands,
    explains less than `min_velocity_r_squared` of the measured speed's variance.
    """
    period = _checks.number("period", period, positive=True)
    ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
    min_velocity_r_squared = _checks.number("min_velocity_r_squared", min_velocity_r_squared)
    final_ticks = _checks.ticks("final_ticks", final_ticks)
    samples = tuple(samples)
    if len(samples) < 2:
        raise CharacterizationError(
            f"too few samples: the run has {len(samples)} periods; lengthen it"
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
    if float(commands @ w) < 0.0:
        raise CharacterizationError(
            "the encoder counts against the command (it runs backwards while the command is "
            "positive); negate read() or apply() so that a positive command counts up"
        )
    coarse = _step_ticks_per_period(samples, final_ticks)
    if coarse is not None and coarse[0] < MIN_STEP_TICKS_PER_PERIOD:
        per_period, step = coarse
        # A tenth to spare: the count of a period is whole ticks.
        needed = 1.1 * MIN_STEP_TICKS_PER_PERIOD / max(per_period, 1e-9)
        raise CharacterizationError(
            f"the encoder is too coarse for the period: at the step of {step:g} the mechanism "
            f"moved {per_period:.2g} ticks per period ({ticks_per_rev} ticks per revolution, "
            f"period {period:g} s), and a step needs at least {MIN_STEP_TICKS_PER_PERIOD:g} "
            f"per period to show its acceleration; lengthen period to {_round_up(period * needed)} "
            "s or more (and use result.continuous at the control loop's period), or use a finer "
            "encoder"
        )
    moving = int(np.count_nonzero(w))
    if moving < MIN_MOVING_SAMPLES:
        raise CharacterizationError(
            f"too few samples: the encoder changed in {moving} periods, at least "
            f"{MIN_MOVING_SAMPLES} are needed; raise step or ramp_rate, or lengthen step_time "
            "and ramp_time"
        )

    tick = 2.0 * math.pi / ticks_per_rev
    guess = _summed_fit(w, positions, commands, period)
    if guess is None or not (guess[0] > period and guess[1] > 0.0 and guess[2] >= 0.0):
        guess = _windowed_guess(positions, commands, period)
    (a, beta, gamma), start, cost = _output_error_fit(positions, commands, period, guess, tick)
    k_a, k_v, k_s = 1.0 / a, beta / a, gamma / a
    found = f"kS={k_s:.4g}, kV={k_v:.4g}, kA={k_a:.4g}"
    if not k_v > 0.0:
        raise CharacterizationError(
            f"the fit gave {found}: kV is not positive; check that read() counts the mechanism "
            "that apply() drives, in its direction"
        )
    if k_s < 0.0:
        # A mechanism without friction fits a kS a hair below 0; keep 0 when it fits as well.
        (a0, beta0, _), start0, cost0 = _output_error_fit(
            positions, commands, period, (k_a, k_v, 0.0), tick, without_static=True
        )
        # As good: within a hundredth, or a tenth of a tick per period, of the free fit.
        if cost0 <= cost * 1.01 + (0.1 * tick) ** 2 * len(w):
            k_a, k_v, k_s = 1.0 / a0, beta0 / a0, 0.0
            start = start0
        else:
            raise CharacterizationError(
                f"the fit gave {found}: kS is negative, which no mechanism has; the data does "
                "not follow the model (a load that changes, backlash, a speed limit) or the "
                "encoder is too coarse: use a finer encoder or larger commands"
            )
    if not k_a > period:
        raise CharacterizationError(
            f"the fit gave {found}: kA is not above the period ({period:g} s), so the "
            "mechanism answers within one period and its acceleration does not show; shorten "
            "period if the encoder still counts enough ticks per period, or raise step"
        )

    feedforward = foundation.Feedforward(k_s, k_v, k_a)
    counted = _counted_speeds(commands, feedforward, period, start, tick)
    velocity_r_squared = _r_squared(w, counted)
    rmse = float(np.sqrt(np.mean((w - counted) ** 2)))
    if not velocity_r_squared >= min_velocity_r_squared:
        raise CharacterizationError(
            f"the fit gave {found}, but run over the recorded commands it explains only "
            f"{velocity_r_squared:.3f} of the measured speed's variance (velocity R² below "
            f"{min_velocity_r_squared:g}; RMSE {rmse:.3g} rad/s): the mechanism does not follow "
            "the model (a load that changes, backlash, a speed limit, wheels that slip) or the "
            "encoder counts too few ticks per period; lengthen period, raise the commands, or "
            "lower min_velocity_r_squared to accept it"
        )
    moving_rows = _moving_rows(w)
    modelled = _model_speeds(w, commands, feedforward, period)[moving_rows]
    return CharacterizationResult(
        feedforward,
        _r_squared(w[moving_rows], modelled),
        samples,
        final_ticks,
        period,
        ticks_per_rev,
        velocity_r_squared=velocity_r_squared,
        rmse=rmse,
        start=start,
    )


def _counted_speeds(
    commands: np.ndarray, ff: foundation.Feedforward, period: float, start: float, tick: float
) -> np.ndarray:
    """The model's speed over every period as its own encoder counts it: run from rest at
    `start` (rad into the first reading's tick), its position read in whole ticks of `tick`."""
    positions = _simulate(commands, _rates(ff), period)[1]
    counts = np.floor((start + np.concatenate(([0.0], positions))) / tick)
    return np.diff(counts) * tick / period


def _round_up(value: float) -> str:
    """`value` rounded up to two significant digits, as text."""
    digits = 1 - math.floor(math.log10(value))
    return f"{math.ceil(value * 10.0**digits) / 10.0**digits:g}"


def _r_squared(observed: np.ndarray, modelled: np.ndarray) -> float:
    """Share of the variance of `observed` that `modelled` explains (0 without variance)."""
    if not len(observed):
        return 0.0
    total = float(np.sum((observed - observed.mean()) ** 2))
    residual = float(np.sum((observed - modelled) ** 2))
    return 1.0 - residual / total if total > 0.0 else 0.0


class DriveCharacterization:
    """What `characterize_drive` found: `left` and `right`, each side's `CharacterizationResult`,
    and `track_width`, the effective track width (m) from the turns in place when a heading
    source was given, else None."""

    def __init__(
        self,
        left: CharacterizationResult,
        right: CharacterizationResult,
        track_width: float | None,
    ):
        self.left = left
        self.right = right
        self.track_width = track_width

    def __repr__(self) -> str:
        return (
            f"DriveCharacterization(left={self.left.feedforward}, "
            f"right={self.right.feedforward}, track_width={self.track_width!r})"
        )


def characterize_drive(
    apply_left: Callable[[float], object],
    apply_right: Callable[[float], object],
    read_left: Callable[[], int],
    read_right: Callable[[], int],
    sleep: Callable[[], object],
    *,
    period: float,
    read_heading: Callable[[], float] | None = None,
    wheel_radius: float | None = None,
    ticks_per_rev: int = DEFAULT_TICKS_PER_REV,
    ramp_rate: float = 1.0,
    ramp_time: float = 8.0,
    step: float = 6.0,
    step_time: float = 1.0,
    max_rest: float = 3.0,
    turn: float | None = None,
    turn_time: float = 2.0,
    min_velocity_r_squared: float = 0.9,
) -> DriveCharacterization:
    """Characterizes both sides of a differential drive at once, and with a heading source its
    effective track width.

    Both sides run `characterize`'s ramps and steps together, the robot driving straight ahead
    and back (it needs room for about ramp_rate * ramp_time**2 / 2 wheel radians of travel each
    way), each side read by its own encoder and fitted on its own. With `read_heading` (a gyro's
    angle in rad, counter-clockwise) and `wheel_radius` (m), the robot then turns in place with
    the command `turn` (default `step`) each way for `turn_time` seconds, resting after each:
    the effective track width is the difference of the wheels' travel over the difference of the
    turns (a constant drift of the gyro cancels out). Real wheels scrub sideways on a turn, so it
    comes out wider than the measured one; odometry that turns by the wheels wants it.

    Every period it reads both encoders (and the heading while turning), applies both commands,
    then sleeps. Raises `CharacterizationError` naming the side whose data cannot give a fit.
    """
    period, ramp_rate, ramp_time, step, step_time, max_rest = _checked_plan(
        period, ramp_rate, ramp_time, step, step_time, max_rest
    )
    ticks_per_rev = _checks.ticks_per_rev(ticks_per_rev)
    min_velocity_r_squared = _checks.number("min_velocity_r_squared", min_velocity_r_squared)
    turn = step if turn is None else _checks.number("turn", turn, positive=True)
    turn_time = _checks.number("turn_time", turn_time, positive=True)
    radius = None
    if read_heading is not None:
        if wheel_radius is None:
            raise ValueError("wheel_radius: needed with read_heading, to give the track width in m")
        radius = _checks.number("wheel_radius", wheel_radius, positive=True)
        if not (2.0 * turn_time + 2.0 * max(max_rest, _QUIET_TIME)) / period <= MAX_PERIODS:
            raise ValueError(
                f"turn_time: {turn_time:g} s would plan more than {MAX_PERIODS:,} periods"
            )

    phases = _schedule(period, ramp_rate, ramp_time, step, step_time)
    applies, reads = [apply_left, apply_right], [read_left, read_right]
    (left, right), (final_left, final_right) = _run(applies, reads, sleep, period, phases, max_rest)
    results = []
    for side, samples, final in (("left", left, final_left), ("right", right, final_right)):
        try:
            results.append(
                fit(
                    samples,
                    final,
                    period=period,
                    ticks_per_rev=ticks_per_rev,
                    min_velocity_r_squared=min_velocity_r_squared,
                )
            )
        except CharacterizationError as error:
            raise CharacterizationError(f"{side}: {error}") from None

    track_width = None
    if read_heading is not None and radius is not None:
        track_width = _turn_in_place(
            applies,
            reads,
            read_heading,
            sleep,
            period=period,
            turn=turn,
            turn_time=turn_time,
            max_rest=max_rest,
            metres_per_tick=2.0 * math.pi * radius / ticks_per_rev,
        )
    return DriveCharacterization(results[0], results[1], track_width)


def _turn_in_place(
    applies: Sequence[Callable[[float], object]],
    reads: Sequence[Callable[[], int]],
    read_heading: Callable[[], float],
    sleep: Callable[[], object],
    *,
    period: float,
    turn: float,
    turn_time: float,
    max_rest: float,
    metres_per_tick: float,
) -> float:
    """Turns counter-clockwise, rests, turns clockwise, rests; the effective track width (m).
    `applies` and `reads` are the left's and the right's, as `_run` takes them."""
    apply_left, apply_right = applies
    read_left, read_right = reads
    quiet = max(2, math.ceil(_QUIET_TIME / period))
    hold = max(1, round(turn_time / period))
    rest_limit = max(quiet, round(max_rest / period))

    def reading() -> tuple[int, int, float]:
        heading = _checks.number("read_heading()", read_heading())
        return (
            _checks.ticks("read_left()", read_left()),
            _checks.ticks("read_right()", read_right()),
            heading,
        )

    travel, turned = [], []
    try:
        for sign in (1.0, -1.0):
            left0, right0, heading = reading()
            angle = 0.0
            previous = (left0, right0)
            still = periods = 0
            while periods < hold or (still < quiet and periods < hold + rest_limit):
                command = sign * turn if periods < hold else 0.0
                apply_left(-command)
                apply_right(command)
                sleep()
                periods += 1
                left, right, now = reading()
                angle += math.remainder(now - heading, math.tau)
                heading = now
                still = still + 1 if periods > hold and (left, right) == previous else 0
                previous = (left, right)
            travel.append(((right - right0) - (left - left0)) * metres_per_tick)
            turned.append(angle)
    finally:
        apply_left(0.0)
        apply_right(0.0)
    difference = turned[0] - turned[1]
    if not abs(difference) > 0.1:
        raise CharacterizationError(
            f"the turns in place turned the heading by {turned[0]:.3g} and {turned[1]:.3g} rad: "
            "check that read_heading() is the robot's heading in rad, counter-clockwise, or raise "
            "turn and turn_time"
        )
    width = (travel[0] - travel[1]) / difference
    if not width > 0.0:
        raise CharacterizationError(
            f"the turns in place gave a track width of {width:.4g} m: the heading turns against "
            "the wheels; check that read_heading() counts counter-clockwise"
        )
    return width
