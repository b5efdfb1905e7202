"""World files: a world, a robot and its sensors in YAML.

    world:                      # required
      width: 300                # cm; with height, the world is bounded by walls (0: no border)
      height: 200
      walls:                    # optional
        - {start: [100, 0], end: [100, 80], thickness: 2}
      marks:                    # optional floor marks, seen by floor sensors
        - {start: [20, 20], end: [120, 20], width: 3}
        - {points: [[20, 50], [80, 50], [120, 90]], width: 3}   # a line through several points
        - {start: [20, 80], end: [120, 80], width: 3, reflectance: 0.8}   # a light one
      floor_reflectance: 0.9    # optional: share of light the floor reflects (marks: 0.05)
    robot:                      # optional; every field has a default (see ternsim.Robot)
      footprint_width: 12
      drive: differential       # or four_wheel
      wheel_radius: 0.03        # metres
      start: {x: 40, y: 100, theta: 0.0}
      encoder_ticks_per_rev: 1440   # wheel encoders' resolution
      wheel_gains: [1.0, 0.97, 1.0, 1.0]   # optional imperfections (see ternsim.Robot):
      traction: 6.9             # m/s^2; also max_wheel_speed, wheel_radius_scales, gyro_bias,
                                # gyro_bias_walk, gyro_noise
    sensors:                    # optional
      - {type: floor, port: 0, x: 6, y: 1.5}
      - {type: distance, port: 2, x: 7, y: 0, angle: 0, max_range: 80, noise: 0}
      - {type: reflectance, port: 3, x: 6, y: -1.5, spot_radius: 0.3, noise: 10, ambient: 0}
      - {type: bumper, port: 4, side: front}   # or back, left, right
    seed: 1                     # optional: seeds every noise of the run (default 0)

Every mistake is reported as a `WorldFileError` (a ValueError) naming the file, the line and the
field, for example "line.yml:12: robot.wheel_radius: must be positive, got -0.03".
"""

from __future__ import annotations

import collections
import os
import re
from collections.abc import Callable, Collection
from typing import Any, NoReturn, TypeVar

import yaml

from . import _checks
from ._checks import FieldError
from .model import (
    SEED_MAX,
    BumperSensor,
    DistanceSensor,
    FloorMark,
    FloorSensor,
    Pose,
    ReflectanceSensor,
    Robot,
    Sensor,
    Wall,
    World,
    check_sensors,
)

#: Deepest nesting of lists and mappings a world file may use (its own structure needs 7).
MAX_DEPTH = 32
#: How many nodes the aliases (*name) of one file may stand for in all, counting every node of
#: the value each alias repeats: a few levels of aliases to aliases would otherwise expand a file
#: of a few hundred bytes into billions of values.
MAX_ALIAS_NODES = 100_000


class WorldFileError(ValueError):
    """A mistake in a world file, at `line` (1-based) of `filename`, in `field` (a dotted path
    such as "world.walls[1].thickness", or None for a syntax error)."""

    def __init__(self, filename: str, line: int, field: str | None, problem: str):
        where = f"{filename}:{line}"
        super().__init__(f"{where}: {field}: {problem}" if field else f"{where}: {problem}")
        self.filename = filename
        self.line = line
        self.field = field
        self.problem = problem


class Scene(collections.namedtuple("Scene", ("world", "robot", "sensors", "seed"), defaults=(0,))):
    """What a world file describes: a `World`, a `Robot`, a tuple of sensors and the seed of
    the sensors' noise."""

    __slots__ = ()
    world: World
    robot: Robot
    sensors: tuple[Sensor, ...]


# The keys of each section are the fields of the record it describes (a mark may give a line
# through `points` in place of `start` and `end`).
_WALL_KEYS = Wall._fields
_MARK_KEYS = (*FloorMark._fields[:2], "points", *FloorMark._fields[2:])
_ROBOT_KEYS = Robot._fields
_SENSOR_TYPES: dict[str, type[Sensor]] = {
    "floor": FloorSensor,
    "distance": DistanceSensor,
    "reflectance": ReflectanceSensor,
    "bumper": BumperSensor,
}
_SENSOR_KEYS = {kind: ("type", *sensor._fields) for kind, sensor in _SENSOR_TYPES.items()}
_ALL_SENSOR_KEYS = tuple(dict.fromkeys(key for keys in _SENSOR_KEYS.values() for key in keys))
_PATH_PART = re.compile(r"([^.\[\]]+)|\[(\d+)\]")


_T = TypeVar("_T")


class _LimitedLoader(yaml.SafeLoader):
    """A safe loader that refuses nesting deeper than MAX_DEPTH and aliases that stand for more
    than MAX_ALIAS_NODES nodes, naming the line and the field where the limit is passed."""

    def __init__(self, stream: str, filename: str) -> None:
        super().__init__(stream)
        self.filename = filename
        self.fields: list[str | None] = []
        self.open_anchors: list[str | None] = []  # anchors of the nodes being composed
        self.alias_nodes = 0
        self.expansions: dict[int, tuple[int, int]] = {}

    def compose_node(self, parent: yaml.Node | None, index: int) -> yaml.Node | None:
        field = self.field_of(parent, index)
        if self.check_event(yaml.AliasEvent):
            event = self.next_event()
            mark = event.start_mark
            if event.anchor in self.open_anchors:
                self.refuse(mark, field, "alias refers to a value that contains it")
            node = super().compose_node(parent, index)
            size, depth = self.expansion(node)
            self.alias_nodes += size
            if self.alias_nodes > MAX_ALIAS_NODES:
                self.refuse(
                    mark, field, f"aliases stand for more than {MAX_ALIAS_NODES} values in all"
                )
            if len(self.fields) + depth > MAX_DEPTH:
                self.refuse(mark, field, f"nested more than {MAX_DEPTH} levels deep")
            return node
        if len(self.fields) >= MAX_DEPTH:
            self.refuse(
                self.next_event().start_mark, field, f"nested more than {MAX_DEPTH} levels deep"
            )
        anchor = self.next_event().anchor
        self.fields.append(field)
        self.open_anchors.append(anchor)
        try:
            return super().compose_node(parent, index)
        finally:
            self.fields.pop()
            self.open_anchors.pop()

    def next_event(self) -> yaml.NodeEvent:
        """The event of the node about to be composed (peek_event's, which check_event
        fetches)."""
        self.check_event()
        event: yaml.NodeEvent = self.current_event
        return event

    def field_of(self, parent: yaml.Node | None, index: object) -> str | None:
        """The dotted path of the node being composed (a mapping key is named by its mapping)."""
        path = self.fields[-1] if self.fields else None
        if isinstance(parent, yaml.SequenceNode):
            return f"{path or ''}[{index}]"
        if isinstance(index, yaml.ScalarNode):
            key = index.value if len(index.value) <= 40 else index.value[:37] + "..."
            return f"{path}.{key}" if path else key
        return path

    def expansion(self, node: yaml.Node | None) -> tuple[int, int]:
        """Number of nodes and depth of the complete `node` with every alias inside it expanded,
        memoised per node so that each node is walked once."""
        known = self.expansions

        def walk(current: yaml.Node | None) -> tuple[int, int]:
            result = known.get(id(current))
            if result is None:
                if isinstance(current, yaml.SequenceNode):
                    children = current.value
                elif isinstance(current, yaml.MappingNode):
                    children = [child for pair in current.value for child in pair]
                else:
                    children = ()
                size, depth = 1, 0
                for child in children:
                    child_size, child_depth = walk(child)
                    size, depth = size + child_size, max(depth, child_depth)
                result = known[id(current)] = size, depth + 1
            return result

        return walk(node)

    def refuse(self, mark: Any, field: str | None, problem: str) -> NoReturn:
        # `mark`: the event's start mark (the YAML library's pure-Python or native kind).
        raise WorldFileError(self.filename, mark.line + 1, field, problem)


class _Reader:
    """Turns the node tree of one file into model objects, keeping track of lines."""

    def __init__(self, filename: str, root: yaml.Node):
        self.filename = filename
        self.root = root
        self.constructor = yaml.SafeLoader("")

    def fail(self, node: yaml.Node, field: str | None, problem: str) -> NoReturn:
        # The top of the file has the empty path: no field.
        raise WorldFileError(self.filename, node.start_mark.line + 1, field or None, problem)

    def value(self, node: yaml.Node, field: str | None) -> Any:
        """The Python value of `node`; a value the YAML library cannot build (an integer of
        thousands of digits, a date that does not exist, an unknown tag) is a mistake at its
        line and field."""
        try:
            return self.constructor.construct_object(node, deep=True)
        except yaml.constructor.ConstructorError as error:
            self.fail(node, field, str(error.problem))
        except (ValueError, OverflowError) as error:
            self.fail(node, field, f"cannot read this value: {_checks.show_text(str(error), 100)}")
        except (LookupError, AttributeError, TypeError):
            # The library's constructors assume a well-formed scalar for a tag given
            # explicitly: `!!int` alone, `!!float ""` or `!!timestamp x` fail inside them.
            self.fail(
                node,
                field,
                f"cannot read {_checks.show_text(repr(node.value))} as {_tag_name(node.tag)}",
            )

    def mapping(
        self,
        node: yaml.Node,
        path: str,
        allowed: Collection[str],
        required: Collection[str] = (),
    ) -> dict[str, yaml.Node]:
        """The entries of a mapping node by key; refuses unknown, repeated and missing keys."""
        if not isinstance(node, yaml.MappingNode):
            self.fail(node, path, f"expected a mapping, got {self.describe(node, path)}")
        entries: dict[str, yaml.Node] = {}
        for key_node, value_node in node.value:
            key = self.value(key_node, path or None)
            shown = _checks.show_text(key) if isinstance(key, str) else _checks.show(key)
            field = f"{path}.{shown}" if path else shown
            if not isinstance(key, str) or key not in allowed:
                self.fail(
                    key_node, field, "unknown field (expected one of: " + ", ".join(allowed) + ")"
                )
            if key in entries:
                self.fail(
                    key_node,
                    field,
                    f"repeated field (first given on line {entries[key].start_mark.line + 1})",
                )
            entries[key] = value_node
        for key in required:
            if key not in entries:
                self.fail(node, f"{path}.{key}" if path else key, "required field missing")
        return entries

    def sequence(self, node: yaml.Node, path: str) -> list[yaml.Node]:
        if not isinstance(node, yaml.SequenceNode):
            self.fail(node, path, f"expected a list, got {self.describe(node, path)}")
        return list(node.value)

    def describe(self, node: yaml.Node, field: str) -> str:
        if isinstance(node, yaml.MappingNode):
            return "a mapping"
        if isinstance(node, yaml.SequenceNode):
            return "a list"
        return _checks.show(self.value(node, field))

    def build(self, path: str, node: yaml.Node, make: Callable[..., _T], **kwargs: Any) -> _T:
        """Calls `make(**kwargs)`; a FieldError becomes a WorldFileError at the line of the
        offending value (found by following the field's path from `node`)."""
        try:
            return make(**kwargs)
        except FieldError as error:
            self.fail(self.locate(node, error.field), f"{path}.{error.field}", error.problem)

    def locate(self, node: yaml.Node, field: str) -> yaml.Node:
        """The deepest node along `field` (keys and [index] parts) below `node`."""
        for key, index in _PATH_PART.findall(field):
            child = None
            if key and isinstance(node, yaml.MappingNode):
                child = next(
                    (v for k, v in node.value if isinstance(k, yaml.ScalarNode) and k.value == key),
                    None,
                )
            elif index and isinstance(node, yaml.SequenceNode) and int(index) < len(node.value):
                child = node.value[int(index)]
            if child is None:
                break
            node = child
        return node

    def kwargs(
        self, entries: dict[str, yaml.Node], path: str, skip: Collection[str] = ()
    ) -> dict[str, Any]:
        return {
            key: self.value(node, f"{path}.{key}")
            for key, node in entries.items()
            if key not in skip
        }

    # The sections of the file.

    def scene(self) -> Scene:
        top = self.mapping(
            self.root, "", ("world", "robot", "sensors", "seed"), required=("world",)
        )
        world = self.world(top["world"])
        robot = self.robot(top["robot"]) if "robot" in top else Robot()
        sensors = self.sensors(top["sensors"]) if "sensors" in top else ()
        seed = 0
        if "seed" in top:
            try:
                seed = _checks.integer("seed", self.value(top["seed"], "seed"), 0, SEED_MAX)
            except FieldError as error:
                self.fail(top["seed"], "seed", error.problem)
        return Scene(world, robot, sensors, seed)

    def world(self, node: yaml.Node) -> World:
        entries = self.mapping(
            node,
            "world",
            ("width", "height", "walls", "marks", "floor_reflectance"),
            required=("width", "height"),
        )
        sizes = {
            key: self.value(entries[key], f"world.{key}")
            for key in ("width", "height", "floor_reflectance")
            if key in entries
        }
        world = self.build("world", node, World, **sizes)
        for i, wall_node in enumerate(
            self.sequence(entries["walls"], "world.walls") if "walls" in entries else ()
        ):
            path = f"world.walls[{i}]"
            wall_entries = self.mapping(wall_node, path, _WALL_KEYS, required=("start", "end"))
            self.build(path, wall_node, world.add_wall, **self.kwargs(wall_entries, path))
        for i, mark_node in enumerate(
            self.sequence(entries["marks"], "world.marks") if "marks" in entries else ()
        ):
            path = f"world.marks[{i}]"
            mark_entries = self.mapping(mark_node, path, _MARK_KEYS)
            if "points" in mark_entries:
                for key in ("start", "end"):
                    if key in mark_entries:
                        self.fail(
                            mark_node,
                            f"{path}.{key}",
                            "give either points or start and end, not both",
                        )
                self.build(path, mark_node, world.add_line, **self.kwargs(mark_entries, path))
            else:
                for key in ("start", "end"):
                    if key not in mark_entries:
                        self.fail(
                            mark_node, f"{path}.{key}", "required field missing (or give points)"
                        )
                self.build(path, mark_node, world.add_mark, **self.kwargs(mark_entries, path))
        return world

    def robot(self, node: yaml.Node) -> Robot:
        entries = self.mapping(node, "robot", _ROBOT_KEYS)
        kwargs = self.kwargs(entries, "robot", skip=("start",))
        if "start" in entries:
            start_node = entries["start"]
            start = self.mapping(start_node, "robot.start", Pose._fields, required=("x", "y"))
            values = self.kwargs(start, "robot.start")
            kwargs["start"] = (values["x"], values["y"], values.get("theta", 0.0))
        return self.build("robot", node, Robot, **kwargs)

    def sensors(self, node: yaml.Node) -> tuple[Sensor, ...]:
        sensors = []
        for i, sensor_node in enumerate(self.sequence(node, "sensors")):
            path = f"sensors[{i}]"
            entries = self.mapping(sensor_node, path, _ALL_SENSOR_KEYS, required=("type", "port"))
            kind = self.value(entries["type"], f"{path}.type")
            if not isinstance(kind, str) or kind not in _SENSOR_KEYS:
                self.fail(
                    entries["type"],
                    f"{path}.type",
                    f"unknown sensor type {_checks.show(kind)} (expected 'floor', 'distance', "
                    "'reflectance' or 'bumper')",
                )
            for key in entries:
                if key not in _SENSOR_KEYS[kind]:
                    self.fail(entries[key], f"{path}.{key}", f"not a field of a {kind} sensor")
            make = _SENSOR_TYPES[kind]
            sensors.append(
                self.build(path, sensor_node, make, **self.kwargs(entries, path, skip=("type",)))
            )
        try:
            return check_sensors(sensors)
        except FieldError as error:
            self.fail(
                self.locate(node, error.field.removeprefix("sensors")), error.field, error.problem
            )


def _tag_name(tag: str) -> str:
    return "!!" + tag.removeprefix("tag:yaml.org,2002:")


# Where YAML counts a new line (its marks count lines the same way).
_LINE_BREAK = re.compile("\r\n|[\n\r\x85\u2028\u2029]")


def load_world(path: str | os.PathLike[str]) -> Scene:
    """Reads a world file. Raises WorldFileError (a ValueError) naming the file, the line and the
    field for every mistake, and OSError when the file cannot be read."""
    filename = os.fspath(path)
    with open(filename, "rb") as stream:
        content = stream.read()
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        before = content[: error.start]
        line = before.count(b"\n") + 1
        column = error.start - (before.rfind(b"\n") + 1) + 1
        raise WorldFileError(
            filename,
            line,
            None,
            f"not UTF-8 text: byte 0x{content[error.start]:02x} at column {column} "
            "(save the file as UTF-8)",
        ) from None
    return parse_world(text, filename)


def parse_world(text: str, filename: str = "<string>") -> Scene:
    """Reads a world from YAML text; `filename` appears in the error messages."""
    try:
        # The reader checks every character of the text as the loader is made.
        loader = _LimitedLoader(text, filename)
    except yaml.reader.ReaderError as error:
        line = len(_LINE_BREAK.findall(text, 0, error.position)) + 1
        raise WorldFileError(
            filename,
            line,
            None,
            f"not valid YAML: character U+{error.character:04X} is not allowed "
            "(not even in a comment)",
        ) from None
    try:
        root = loader.get_single_node()
    except yaml.MarkedYAMLError as error:
        mark = error.problem_mark or error.context_mark
        line = mark.line + 1 if mark is not None else 1
        raise WorldFileError(
            filename, line, None, f"not valid YAML: {error.problem or error.context}"
        ) from None
    except yaml.YAMLError as error:
        raise WorldFileError(filename, 1, None, f"not valid YAML: {error}") from None
    finally:
        loader.dispose()
    if root is None:
        raise WorldFileError(filename, 1, "world", "required field missing (the file is empty)")
    try:
        return _Reader(filename, root).scene()
    except yaml.constructor.ConstructorError as error:
        mark = error.problem_mark or error.context_mark
        raise WorldFileError(
            filename, mark.line + 1 if mark else 1, None, str(error.problem)
        ) from None


__all__ = ["Scene", "WorldFileError", "load_world", "parse_world"]
