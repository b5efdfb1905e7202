"""What the plots and the replay page read of a run, shared by both: the run itself as a type,
and the paths drawn beside its trajectory, checked.

The simulation shows its replay in notebooks, so it uses the replay module; the plots and the
replay type their argument with `Run` from here rather than with `Simulation`, and so import
nothing back from the simulation: the imports go simulation -> replay -> plot -> this module.
"""

from __future__ import annotations

from . import _checks

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence
    from typing import Protocol

    from .model import Robot, Sensor, TimedPose, World

    #: Paths drawn beside the trajectory: (t, x, y) or (t, x, y, theta) poses per path name.
    Paths = Mapping[str, Iterable[Sequence[float]]]

    class Run(Protocol):
        """What is read of a `ternsim.Simulation` (or of a stand-in with the same fields) to
        draw its run."""

        @property
        def world(self) -> World: ...
        @property
        def robot(self) -> Robot: ...
        @property
        def sensors(self) -> Sequence[Sensor]: ...
        @property
        def trajectory(self) -> Sequence[TimedPose]: ...


def _checked_paths(
    paths: Paths | None,
) -> dict[str, tuple[list[float], list[float], list[float]]]:
    """(times, xs, ys) per path name from a mapping of name to (t, x, y) or (t, x, y, theta)
    poses, every number checked (FieldError naming it)."""
    if paths is None:
        return {}
    if not hasattr(paths, "items"):
        raise _checks.FieldError(
            "paths",
            f"expected a mapping of path name to (t, x, y, theta) poses, got {_checks.show(paths)}",
        )
    result = {}
    for name, poses in paths.items():
        times: list[float] = []
        xs: list[float] = []
        ys: list[float] = []
        for i, pose in enumerate(_checks.sequence(f"paths[{name!r}]", poses)):
            field = f"paths[{name!r}][{i}]"
            values = _checks.sequence(field, pose)
            if len(values) not in (3, 4):
                raise _checks.FieldError(
                    field, f"expected (t, x, y) or (t, x, y, theta), got {len(values)} values"
                )
            t, x, y = (_checks.number(f"{field}[{k}]", v) for k, v in enumerate(values[:3]))
            times.append(t)
            xs.append(x)
            ys.append(y)
        result[str(name)] = (times, xs, ys)
    return result
