"""Writes the code and the docs that follow from the simulator's field tables.

The simulator declares each field of ternsim's records once, in a table of `bind_sim.cpp`
(its key, member, rule, default and one line of doc), exported as `opticline._sim.schema()`.
From it this script writes, between marker lines:

- in `python/ternsim/model.py`, a base class per record with the fields' annotations and the
  `__init__` signature written out (for type checkers and `help()`); the checks and the
  defaults themselves are read from the same table when ternsim is imported;
- in `docs/simulator.md`, the table of each record's fields.

    python scripts/generate_records.py          # rewrite both blocks
    python scripts/generate_records.py --check  # fail when either is stale (CI)

Run it with the built modules on the path (`source scripts/env.sh`).
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODEL = ROOT / "python" / "ternsim" / "model.py"
DOCS = ROOT / "docs" / "simulator.md"
CODE_MARKERS = ("# <generated-records>\n", "# </generated-records>\n")
DOCS_MARKERS = ("<!-- generated-records -->\n", "<!-- /generated-records -->\n")

# Each record: its class, the base class the generated one derives from, and the names of its
# table and defaults in model.py.
RECORDS = {
    "robot": ("Robot", "_Record", "_ROBOT"),
    "floor_sensor": ("FloorSensor", "_MountedSensor", "_FLOOR_SENSOR"),
    "distance_sensor": ("DistanceSensor", "_MountedSensor", "_DISTANCE_SENSOR"),
    "reflectance_sensor": ("ReflectanceSensor", "_MountedSensor", "_REFLECTANCE_SENSOR"),
    "bumper_sensor": ("BumperSensor", "_MountedSensor", "_BUMPER_SENSOR"),
}
_BASE_TYPES = {"number": "float", "integer": "int", "boolean": "bool", "choice": "str"}


def annotation(rule: dict[str, Any], parameter: bool = False) -> str:
    """The type a record holds for a field of `rule`, or (`parameter`) the type it takes."""
    if rule["kind"] == "pose":
        base = "PoseLike" if parameter else "Pose"
    else:
        base = _BASE_TYPES[rule["kind"]]
    if rule["count"]:
        base = "tuple[" + ", ".join([base] * rule["count"]) + "]"
    if rule["optional"]:
        base += " | None"
    return base


def accepts(rule: dict[str, Any]) -> str:
    """What a rule accepts, for the docs."""
    kind = rule["kind"]
    if kind == "number":
        what = (
            "a positive number"
            if rule["positive"]
            else "a number, not negative"
            if rule["minimum"] == 0
            else "a number"
        )
    elif kind == "integer":
        what = f"an integer from {rule['low']} to {rule['high']}"
    elif kind == "boolean":
        what = "True or False"
    elif kind == "choice":
        names = [f'"{name}"' for name in rule["codes"]]
        what = ", ".join(names[:-1]) + " or " + names[-1]
    else:
        what = "a pose (x, y, theta)"
    if rule["count"]:
        what = f"{rule['count']} values, each {what}"
    if rule["optional"]:
        what += ", or None"
    return what


def record_class(record: str, rows: list[dict[str, Any]]) -> str:
    name, base, prefix = RECORDS[record]
    names = [row["name"] for row in rows]
    lines = [
        f"class _{name}Fields({base}):",
        f'    """The fields of `{name}`, each checked by its rule."""',
        "",
        "    __match_args__ = (" + ", ".join(f'"{n}"' for n in names) + ")",
        "    _fields = __match_args__",
        f"    _table = {prefix}_FIELDS",
    ]
    lines += [f"    {row['name']}: {annotation(row['rule'])}" for row in rows]
    lines += ["", "    def __init__(", "        self,"]
    for row in rows:
        parameter = f"        {row['name']}: {annotation(row['rule'], parameter=True)}"
        if row["default"] is not None or row["rule"]["optional"]:
            parameter += f' = {prefix}_DEFAULTS["{row["name"]}"]'
        lines.append(parameter + ",")
    lines += ["    ) -> None:", '        """The fields, each checked by its rule:', ""]
    lines += [f"        - {row['name']}: {row['doc']}" for row in rows]
    lines += [
        '        """',
        f"        self.__dict__.update(_checked_fields({prefix}_FIELDS, locals()))",
    ]
    return "\n".join(lines) + "\n"


def code_block(schema: dict[str, list[dict[str, Any]]]) -> str:
    return "\n\n".join(record_class(record, schema[record]) for record in RECORDS)


def shown_default(row: dict[str, Any]) -> str:
    """A field's default as the record holds it, for the docs."""
    rule, value = row["rule"], row["default"]
    if value is None:
        return "None" if rule["optional"] else "required"
    if rule["kind"] == "choice":
        return repr(next(name for name, code in rule["codes"].items() if code == value))
    return repr(tuple(value) if isinstance(value, list) else value)


def docs_block(schema: dict[str, list[dict[str, Any]]]) -> str:
    parts = []
    for record, (name, _, _) in RECORDS.items():
        parts.append(f"`ternsim.{name}`:\n")
        parts.append("| field | takes | default | what it is |")
        parts.append("| --- | --- | --- | --- |")
        for row in schema[record]:
            default = shown_default(row)
            default = default if default == "required" else f"`{default}`"
            parts.append(f"| `{row['name']}` | {accepts(row['rule'])} | {default} | {row['doc']} |")
        parts.append("")
    return "\n".join(parts)


def replace_block(text: str, markers: tuple[str, str], block: str, path: pathlib.Path) -> str:
    begin, end = markers
    if text.count(begin) != 1 or text.count(end) != 1:
        sys.exit(f"{path}: expected one pair of markers {begin.strip()} ... {end.strip()}")
    head, rest = text.split(begin)
    _, tail = rest.split(end)
    return head + begin + block + end + tail


def formatted(text: str, path: pathlib.Path) -> str:
    """`text` as `ruff format` leaves it (the generated block is formatted like the file)."""
    ruff = pathlib.Path(sys.executable).parent / "ruff"
    result = subprocess.run(
        [str(ruff), "format", "--stdin-filename", str(path), "-"],
        input=text,
        capture_output=True,
        text=True,
        check=True,
        cwd=ROOT,
    )
    return result.stdout


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when a block is stale")
    args = parser.parse_args()
    from opticline import _sim

    schema = _sim.schema()
    outputs = {
        MODEL: formatted(
            replace_block(MODEL.read_text(), CODE_MARKERS, code_block(schema), MODEL), MODEL
        ),
        DOCS: replace_block(DOCS.read_text(), DOCS_MARKERS, docs_block(schema), DOCS),
    }
    stale = [path for path, text in outputs.items() if path.read_text() != text]
    if args.check:
        for path in stale:
            print(
                f"{path.relative_to(ROOT)}: generated block is stale: "
                "run scripts/generate_records.py",
                file=sys.stderr,
            )
        return 1 if stale else 0
    for path in stale:
        path.write_text(outputs[path])
        print(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
