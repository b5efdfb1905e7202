"""opticline's diagnostics on request: `_set_log_handler` routes its own log lines to a callable,
`_set_status_handler` the calibration routine's status messages. Both are off by default, and
the module is then silent. Each scenario runs in a fresh interpreter, since the routes are
process-wide.

On the mock platform every port reads 1023, so a fresh calibration fails on its first sensor:
"Collecting Sensor Values", the clustering's complaint, "Retrying...", and the read-data and
retrying status messages."""

import json

import pytest

READ_DATA = '{"type":"IR","state":"readData"}'
RETRYING = '{"type":"IR","state":"retrying"}'

# Records what the handlers receive, with the source file's base name, and prints it as JSON.
PRELUDE = """
import json, os, sys, opticline
got = []
def on_log(level, source, message):
    got.append(["log", level, os.path.basename(source), message])
def on_status(activity, text):
    got.append(["status", activity, text])
def attempt():
    sensors = [opticline.IRSensor(0), opticline.IRSensor(1)]
    return opticline.IRSensorCalibration.calibrateSensors(sensors, 0.03)
"""

FAILED_ATTEMPT = [
    ["status", "calibrate_sensors", READ_DATA],
    ["log", 2, "IRSensorCalibration.cpp", "Collecting Sensor Values"],
    ["log", 3, "IRSensor.cpp", "Calibration aborted: insufficient sensor range (0.000000)."],
    ["log", 3, "IRSensorCalibration.cpp", "Retrying..."],
    ["status", "calibrate_sensors", RETRYING],
]


def run_json(run_python, body):
    proc = run_python(PRELUDE + body + "\nprint(json.dumps(got))\n")
    return proc, json.loads(proc.stdout.splitlines()[-1])


def test_both_routes_deliver_in_order_and_none_restores_the_silence(run_python):
    proc, got = run_json(
        run_python,
        """
opticline._set_log_handler(on_log)
opticline._set_status_handler(on_status)
opticline._set_status_handler(on_status)  # the same route twice is one route
assert attempt() is False
shared = [opticline.IRSensor(2), opticline.IRSensor(2)]
opticline._set_log_handler(None)
opticline._set_status_handler(None)
assert attempt() is False
""",
    )
    assert got == FAILED_ATTEMPT + [["log", 3, "Analog.cpp", "Analog port 2 is already in use!"]]
    assert proc.stderr == ""


def test_silent_by_default(run_python, tmp_path):
    proc = run_python(PRELUDE + "print(attempt())\n")
    assert (proc.stdout, proc.stderr) == ("False\n", "")
    assert list(tmp_path.iterdir()) == []


def test_store_lines_and_undecodable_text_reach_the_handler(run_python, tmp_path):
    # The store logs the white threshold's text as written in the file, bytes and all.
    (tmp_path / "kestrl.calibration.yml").write_bytes(
        b"root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 1\xff\n      black_tresh: 9\n"
    )
    _, got = run_json(
        run_python,
        """
opticline._set_log_handler(on_log)
try:
    opticline.IRSensorCalibration.calibrateSensors([opticline.IRSensor(0)], usePre=True)
except RuntimeError as e:
    got.append(["raised", str(e)])
""",
    )
    assert got == [
        ["log", 2, "CalibrationStore.cpp", "1\ufffd"],
        [
            "raised",
            "./kestrl.calibration.yml: root.ir-calibration.default_port0.white_tresh: "
            "yaml-cpp: error at line 4, column 20: bad conversion",
        ],
    ]


@pytest.mark.parametrize("which", ["log", "status"])
def test_a_handler_that_raises_is_reported_once_and_removed(run_python, which):
    setter = "_set_log_handler" if which == "log" else "_set_status_handler"
    _, got = run_json(
        run_python,
        f"""
def unraisable(info):
    got.append(["unraisable", type(info.exc_value).__name__, str(info.exc_value)])
sys.unraisablehook = unraisable
def broken(*args):
    got.append(["broken"])
    raise ValueError("handler failed")
opticline.{setter}(broken)
got.append(["result", attempt(), attempt()])
""",
    )
    assert got == [
        ["broken"],
        ["unraisable", "ValueError", "handler failed"],
        ["result", False, False],
    ]


def test_a_handler_may_replace_itself(run_python):
    _, got = run_json(
        run_python,
        """
def first(level, source, message):
    got.append(["first", message])
    opticline._set_log_handler(on_log)
    raise ValueError("after replacing itself")
sys.unraisablehook = lambda info: got.append(["unraisable"])
opticline._set_log_handler(first)
attempt()
""",
    )
    # The raising handler was already replaced: the new route stays.
    assert got[:3] == [
        ["first", "Collecting Sensor Values"],
        ["unraisable"],
        ["log", 3, "IRSensor.cpp", "Calibration aborted: insufficient sensor range (0.000000)."],
    ]


@pytest.mark.parametrize("setter", ["_set_log_handler", "_set_status_handler"])
def test_a_handler_must_be_callable(setter):
    import opticline

    with pytest.raises(TypeError, match=f"^{setter}: handler must be callable or None, got int$"):
        getattr(opticline, setter)(5)
