"""The simulator's field tables as the one declaration of ternsim's records: the records take
their fields, order and defaults from `_sim.schema()`, the generated block is current, and a
fault that both languages check reads the same in both."""

import inspect
import pathlib
import subprocess
import sys

import opticline
import pytest
import ternsim
from ternsim import FieldError

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMA = opticline._sim.schema()
RECORDS = {
    "robot": ternsim.Robot,
    "floor_sensor": ternsim.FloorSensor,
    "distance_sensor": ternsim.DistanceSensor,
    "reflectance_sensor": ternsim.ReflectanceSensor,
    "bumper_sensor": ternsim.BumperSensor,
}


@pytest.mark.parametrize("record", RECORDS)
def test_a_record_takes_the_tables_fields_in_order_with_the_native_defaults(record):
    cls, rows = RECORDS[record], SCHEMA[record]
    parameters = list(inspect.signature(cls).parameters.values())
    assert [p.name for p in parameters] == [row["name"] for row in rows] == list(cls._fields)
    made = cls(**({"port": 0} if record != "robot" else {}))
    native = made._native_config() if record == "robot" else made._native_record()
    for row in rows:
        if row["name"] != "port":
            assert native[row["key"]] == row["default"], row["name"]


def test_the_generated_block_and_docs_tables_are_current():
    result = subprocess.run(
        [sys.executable, str(ROOT / "scripts/generate_records.py"), "--check"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


def python_error(call):
    with pytest.raises(FieldError) as caught:
        call()
    return caught.value.problem


def native_error(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value).split(": ", 1)[1]


# Each fault as ternsim refuses it, and as the simulator refuses it given the value directly.
SAME_WORDS = [
    pytest.param(
        lambda: ternsim.read_encoder(7), lambda: opticline._sim.read_encoder(7), id="motor-index"
    ),
    pytest.param(
        lambda: ternsim.Robot(encoder_ticks_per_rev=2**31),
        lambda: opticline._sim.attach({"encoderTicksPerRev": 2**31}),
        id="ticks-per-rev",
    ),
    pytest.param(
        lambda: ternsim.Simulation(ternsim.World(), seed=2**32),
        lambda: opticline._sim.attach({"noiseSeed": 2**32}),
        id="seed",
    ),
    pytest.param(
        lambda: ternsim.Robot(wheel_radius=1e39),
        lambda: opticline._sim.attach({"wheelRadius": 1e39}),
        id="float32",
    ),
    pytest.param(
        lambda: ternsim.World(floor_reflectance=1.5),
        lambda: opticline._sim.attach({"world": {"floorReflectance": 1.5}}),
        id="reflectance",
    ),
]


@pytest.mark.parametrize("checked, native", SAME_WORDS)
def test_one_fault_reads_the_same_in_both_languages(checked, native):
    ternsim.Simulation(ternsim.World()).attach()
    try:
        assert python_error(checked) == native_error(native)
    finally:
        opticline._sim.detach()
