"""Native calls leave the processor's vector state as they found it: the upper halves of the
256-bit registers cleared. Left in use, they slow every later SSE instruction of the thread
that lacks the VEX prefix, so plain Python arithmetic ran several times slower after a
calibration. The state is read from the processor (XGETBV with ECX=1) through the test helper
module `_cpu_state`; the test is skipped where the processor does not report it."""

import json

import pytest

_cpu_state = pytest.importorskip("_cpu_state", reason="the benchmark helper modules are not built")
pytestmark = pytest.mark.skipif(
    not _cpu_state.supported(), reason="the processor does not report its register state in use"
)

# Each step runs in one fresh interpreter (the platform, the calibration file and logging are
# process-wide); the state is read right before and right after the step's native calls.
SCENARIO = """
import array, json, logging
import numpy as np
import _cpu_state, foundation, opticline, ternlog, ternsim

readings = [100.0 + (i % 7) for i in range(500)] + [900.0 - (i % 5) for i in range(501)]
arrays = {
    "array.array('d')": array.array("d", readings),
    "array.array('h')": array.array("h", map(int, readings)),
    "float64": np.array(readings),
    "float64 with fractions": np.array(readings) + 0.1,
    "float64 every other": np.repeat(np.array(readings), 2)[::2],
    "float32": np.array(readings, dtype=np.float32),
    "int8": (np.array(readings) / 8).astype(np.int8),
    "uint16": np.array(readings, dtype=np.uint16),
    "int32": np.array(readings, dtype=np.int32),
    "int64": np.array(readings, dtype=np.int64),
}
sensor = opticline.IRSensor(0)
results = {}

def step(name, call):
    before = _cpu_state.upper_halves_in_use()
    call()
    after = _cpu_state.upper_halves_in_use()
    results[name] = "left in use" if after else ("in use before" if before else "clear")

step("calibrate from a list", lambda: sensor.calibrate(readings))
step("calibrate from a short list", lambda: sensor.calibrate([1.0, 2.0, 900.0]))
for name, values in arrays.items():
    step(f"calibrate from {name}", lambda values=values: sensor.calibrate(values))

ternsim.set_clock("deterministic")
sim = ternsim.Simulation.from_file(ternsim.example_world("line")).attach()
left, right = (opticline.IRSensor(s.port) for s in sim.sensors[:2])
sim.drive(4.0, 4.0)
step("calibration routine", lambda: opticline.IRSensorCalibration.calibrateSensors(
    [left, right], durationSeconds=1.0))
step("simulation run", lambda: (ternsim.sleep(2.0), left.probabilityOfBlack(), right.read()))

foundation.initialize_logging()
ternlog.install("app")
step("logging", lambda: (foundation.info("native line"),
                         logging.getLogger("app").warning("python line %d", 1)))
foundation.shutdown_logging()
print(json.dumps(results))
"""


def test_native_calls_leave_the_upper_register_halves_clear(run_python):
    results = json.loads(run_python(SCENARIO).stdout.strip().splitlines()[-1])
    assert len(results) == 15
    assert {name: state for name, state in results.items() if state != "clear"} == {}
