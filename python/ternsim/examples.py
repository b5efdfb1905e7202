"""The example world files that come with the package, by name.

    sim = ternsim.Simulation.from_file(ternsim.example_world("line")).attach()

An installed package carries them in `ternsim/worlds/`; a source checkout finds them in the
repository's `examples/worlds/`.
"""

from __future__ import annotations

import os

from . import _checks
from ._checks import FieldError

# pathlib is imported when an example is asked for: it costs more to import than ternsim itself
# (type checkers see it imported here).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import pathlib
_PACKAGE_DIR = os.path.dirname(os.path.realpath(__file__))
_SEARCH = (
    os.path.join(_PACKAGE_DIR, "worlds"),
    os.path.join(_PACKAGE_DIR, "..", "..", "examples", "worlds"),
)


def _world_dir() -> pathlib.Path | None:
    import pathlib

    return next((pathlib.Path(d).resolve() for d in _SEARCH if os.path.isdir(d)), None)


def example_worlds() -> list[str]:
    """Names of the example worlds, sorted ("line", ...)."""
    directory = _world_dir()
    return sorted(p.stem for p in directory.glob("*.yml")) if directory else []


def example_world(name: str) -> pathlib.Path:
    """The path of the example world `name` ("line" or "line.yml"), for `Simulation.from_file`
    and `load_world`. An unknown name raises ValueError listing the names there are."""
    if not isinstance(name, str):
        raise FieldError("name", f"expected a string, got {_checks.show(name)}")
    stem = name.removesuffix(".yml")
    directory = _world_dir()
    plain = "/" not in stem and "\\" not in stem and stem not in ("", ".", "..")
    if directory is not None and plain:
        path = directory / f"{stem}.yml"
        if path.is_file():
            return path
    known = ", ".join(example_worlds()) or "none installed"
    raise FieldError("name", f"no example world {_checks.show(name)} (there are: {known})")


__all__ = ["example_world", "example_worlds"]
