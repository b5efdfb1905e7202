"""IRSensorCalibration from Python: sampling, the stored-set path, the calibration file and the
refusal of bad arguments. Every scenario runs in a fresh interpreter in its own directory, since
the calibration file lives in the working directory.

On the mock platform every port reads 1023 unless a simulation is attached, so a fresh
calibration of real sensors always fails here; successful fresh calibrations are covered by the
native tests with scripted sensors."""

import ast
import inspect

import pytest
import yaml

CAL_FILE = "kestrl.calibration.yml"


def zeros(*keys):
    return {"root": {"ir-calibration": {key: {"white_tresh": 0, "black_tresh": 0} for key in keys}}}


def test_signatures_and_defaults():
    import opticline

    cal = opticline.IRSensorCalibration
    assert (
        "calibrateSensors(sensors: collections.abc.Sequence[opticline.IRSensor], durationSeconds:"
        in cal.calibrateSensors.__doc__
    )
    assert (
        "= 5.0, usePre: bool = False, set_name: str = 'default') -> bool"
        in cal.calibrateSensors.__doc__
    )
    assert "= 5.0) -> list[list[float]]" in cal.collectValues.__doc__
    assert isinstance(inspect.getattr_static(cal, "calibrateSensors"), staticmethod)
    with pytest.raises(TypeError):
        cal()


@pytest.mark.parametrize("before", [None, "root:\n  other: 1\n"], ids=["no file", "file"])
def test_fresh_attempt_on_unvarying_readings_fails_and_leaves_the_file(
    run_python, tmp_path, before
):
    if before is not None:
        (tmp_path / CAL_FILE).write_text(before)
    out = run_python(
        """
        import opticline
        s = [opticline.IRSensor(0), opticline.IRSensor(1)]
        s[1].setCalibration(7, 3)
        print(opticline.IRSensorCalibration.calibrateSensors(s, 0.05))
        print([(x.whiteThreshold, x.blackThreshold) for x in s])
        """
    ).stdout.split("\n")
    assert out[:2] == ["False", "[(0.0, 0.0), (3.0, 7.0)]"]
    if before is None:
        assert not (tmp_path / CAL_FILE).exists()
    else:
        assert (tmp_path / CAL_FILE).read_text() == before


STORED_PORT0 = (
    "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 100\n      black_tresh: 900\n"
)


@pytest.mark.parametrize(
    "before",
    [
        None,
        STORED_PORT0,
    ],
    ids=["no file", "port 1 not stored"],
)
def test_stored_set_that_is_missing_changes_nothing(run_python, tmp_path, before):
    if before is not None:
        (tmp_path / CAL_FILE).write_text(before)
    out = run_python(
        """
        import opticline
        s = [opticline.IRSensor(0), opticline.IRSensor(1)]
        s[0].setCalibration(700, 300)
        print(opticline.IRSensorCalibration.calibrateSensors(s, usePre=True))
        print([(x.whiteThreshold, x.blackThreshold) for x in s])
        """
    ).stdout.split("\n")
    assert out[:2] == ["False", "[(300.0, 700.0), (0.0, 0.0)]"]
    if before is None:
        assert not (tmp_path / CAL_FILE).exists()
    else:
        assert (tmp_path / CAL_FILE).read_text() == before


@pytest.mark.parametrize(
    "entry, thresholds",
    [
        ("{white_tresh: 900, black_tresh: 100}", "(900.0, 100.0)"),
        ("{white_tresh: .nan, black_tresh: 900}", "(nan, 900.0)"),
        ("{white_tresh: -.inf, black_tresh: .inf}", "(-inf, inf)"),
    ],
    ids=["inverted", "NaN", "infinite"],
)
def test_stored_set_is_applied_as_it_is(run_python, tmp_path, entry, thresholds):
    # No test is applied to stored values: they are applied, the result is True and the re-store
    # changes nothing.
    before = STORED_PORT0 + f"    default_port1: {entry}\n"
    (tmp_path / CAL_FILE).write_text(before)
    out = run_python(
        """
        import opticline
        s = [opticline.IRSensor(0), opticline.IRSensor(1)]
        print(opticline.IRSensorCalibration.calibrateSensors(s, usePre=True))
        print([(x.whiteThreshold, x.blackThreshold) for x in s])
        """
    ).stdout.split("\n")
    assert out[:2] == ["True", f"[(100.0, 900.0), {thresholds}]"]
    assert (tmp_path / CAL_FILE).read_text() == before


def test_duplicate_keys_outside_the_section_are_ignored_and_kept(run_python, tmp_path):
    # Only the kind's section and the set entry refuse a key held twice.
    (tmp_path / CAL_FILE).write_text("note: 1\nnote: 2\n" + STORED_PORT0)
    out = run_python(
        """
        import opticline
        s = opticline.IRSensor(0)
        print(opticline.IRSensorCalibration.calibrateSensors([s], usePre=True))
        s.setCalibration(800, 200)
        print(opticline.IRSensorCalibration.calibrateSensors([s], usePre=True, set_name="lab"))
        try:
            opticline.IRSensorCalibration.calibrateSensors([s], usePre=True, set_name="x")
        except RuntimeError as e:
            print(e)
        """
    ).stdout.split("\n")
    assert out[:2] == ["True", "False"]
    assert yaml.safe_load((tmp_path / CAL_FILE).read_text().replace("note: 2\n", "")) == {
        "note": 1,
        "root": {"ir-calibration": {"default_port0": {"white_tresh": 100, "black_tresh": 900}}},
    }
    assert (tmp_path / CAL_FILE).read_text().startswith("note: 1\nnote: 2\n")


@pytest.mark.parametrize(
    "set_name, key", [("lab", "lab_port3"), ("", "_port3")], ids=["lab", "empty"]
)
def test_stored_set_loads_by_set_name_and_port(run_python, tmp_path, set_name, key):
    before = {
        "version": 2,
        "root": {
            "ir-calibration": {
                key: {"white_tresh": 120.5, "black_tresh": 870},
                "default_port3": {"white_tresh": 1, "black_tresh": 2},
            },
            "cam-calibration": {"front": {"white_tresh": 3, "black_tresh": 4}},
        },
    }
    (tmp_path / CAL_FILE).write_text(yaml.safe_dump(before, sort_keys=False))
    out = run_python(
        f"""
        import opticline
        s = opticline.IRSensor(3)
        print(opticline.IRSensorCalibration.calibrateSensors([s], 0.0, True, {set_name!r}))
        print(s.whiteThreshold, s.blackThreshold)
        """
    ).stdout.split("\n")
    assert out[:2] == ["True", "120.5 870.0"]
    assert yaml.safe_load((tmp_path / CAL_FILE).read_text()) == before


def test_empty_sensor_list_on_both_paths(run_python, tmp_path):
    out = run_python(
        """
        import time, opticline
        cal = opticline.IRSensorCalibration
        t = time.monotonic()
        print(cal.calibrateSensors([], 0.2), time.monotonic() - t >= 0.2)
        print(cal.calibrateSensors((), usePre=True))
        """
    ).stdout.split("\n")
    assert out[:2] == ["False True", "True"]
    assert not (tmp_path / CAL_FILE).exists()


def test_collect_values(run_python):
    out = run_python(
        """
        import time, opticline
        cal = opticline.IRSensorCalibration
        s = [opticline.IRSensor(0), opticline.IRSensor(1)]
        table = cal.collectValues(s, 0.05)
        print(len(table), len(table[0]) == len(table[1]) >= 1, table[0][0])
        print(cal.collectValues(s, 0.0009), cal.collectValues(s, -1), cal.collectValues(s, 0))
        t = time.monotonic()
        print(cal.collectValues([], 0.2), time.monotonic() - t >= 0.2)
        """
    ).stdout.split("\n")
    assert out[:3] == ["2 True 1023.0", "[[], []] [[], []] [[], []]", "[] True"]


def test_sequences_of_sensors(run_python):
    # Any sequence but a text works, including one that hands out a new sensor on every access:
    # the sensors must stay alive for the whole call.
    out = run_python(
        """
        import collections.abc, gc, opticline
        cal = opticline.IRSensorCalibration

        class Fresh(collections.abc.Sequence):
            def __len__(self):
                return 2
            def __getitem__(self, i):
                if i >= 2:
                    raise IndexError(i)
                gc.collect()
                return opticline.IRSensor(i)

        print(cal.collectValues(Fresh(), 0.03))
        for bad in ("ab", b"ab", [1], 5):
            try:
                cal.collectValues(bad, 0.0)
            except TypeError:
                print("TypeError")
        """
    ).stdout.split("\n")
    # How many rounds fit in 30 ms depends on the machine's load; every sensor gets at least one.
    readings = ast.literal_eval(out[0])
    assert len(readings) == 2 and all(r and set(r) == {1023.0} for r in readings)
    assert out[1:5] == ["TypeError"] * 4


def test_none_sensor_is_refused_before_anything_happens(run_python, tmp_path):
    out = run_python(
        """
        import time, opticline
        cal = opticline.IRSensorCalibration
        s = opticline.IRSensor(0)
        calls = [
            lambda: cal.calibrateSensors([s, None], usePre=True),
            lambda: cal.calibrateSensors([None, s], 5.0),
            lambda: cal.collectValues([s, None], 5.0),
            # An object made by __new__ without __init__ holds no sensor to read.
            lambda: cal.collectValues([s, opticline.IRSensor.__new__(opticline.IRSensor)], 5.0),
            lambda: cal.calibrateSensors([opticline.IRSensor.__new__(opticline.IRSensor)], 5.0),
        ]
        t = time.monotonic()
        for call in calls:
            try:
                call()
            except TypeError as e:
                print(e)
        print(time.monotonic() - t < 1.0)
        """
    ).stdout.split("\n")
    assert out[:6] == [
        "sensors[1] is None, expected an IRSensor",
        "sensors[0] is None, expected an IRSensor",
        "sensors[1] is None, expected an IRSensor",
        "sensors[1]: IRSensor.__init__() has not been called on this object",
        "sensors[0]: IRSensor.__init__() has not been called on this object",
        "True",
    ]
    assert not (tmp_path / CAL_FILE).exists()


def test_unusable_durations_raise_value_error(run_python, tmp_path):
    out = run_python(
        """
        import opticline
        cal = opticline.IRSensorCalibration
        s = [opticline.IRSensor(0)]
        for d in (float("nan"), float("inf"), 1e20, 1e7):
            for call in (lambda: cal.collectValues(s, d), lambda: cal.calibrateSensors(s, d)):
                try:
                    call()
                except ValueError as e:
                    print(e)
        """
    ).stdout.split("\n")
    # 1e7 s would collect a billion readings (30 MB a second until memory runs out).
    assert (
        out[:8]
        == ["durationSeconds must be a number, not NaN"] * 2
        + ["durationSeconds inf is too large for a sampling deadline"] * 2
        + ["durationSeconds 1e+20 is too large for a sampling deadline"] * 2
        + [
            "durationSeconds 10000000 is too long: sampling 1 sensor(s) could collect more than "
            "4194304 readings; at most 41943.03 seconds are possible"
        ]
        * 2
    )
    assert not (tmp_path / CAL_FILE).exists()


@pytest.mark.parametrize(
    "content, message",
    [
        # The library's messages whole, after the file (and the key path) they refer to.
        (
            b"root: [unclosed\n",
            "./kestrl.calibration.yml: yaml-cpp: error at line 2, column 1: end of sequence flow "
            "not found",
        ),
        (
            b"root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 1\n",
            "./kestrl.calibration.yml: root.ir-calibration.default_port0.black_tresh: bad conversion",
        ),
        (
            b"root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 1\n      black_tresh: dark\n",
            "./kestrl.calibration.yml: root.ir-calibration.default_port0.black_tresh: yaml-cpp: "
            "error at line 5, column 20: bad conversion",
        ),
        (
            b"root: 5\n",
            'yaml-cpp: error at line 1, column 7: operator[] call on a scalar (key: "ir-calibration")',
        ),
        # The parse error quotes the byte that is not UTF-8.
        (
            b'root: "\\\xff"\n',
            "./kestrl.calibration.yml: yaml-cpp: error at line 1, column 10: unknown escape "
            "character: \ufffd",
        ),
    ],
    ids=["unparsable", "missing key", "not a number", "root is a scalar", "undecodable"],
)
def test_calibration_file_errors_raise_runtime_error(run_python, tmp_path, content, message):
    (tmp_path / CAL_FILE).write_bytes(content)
    out = run_python(
        """
        import opticline
        try:
            opticline.IRSensorCalibration.calibrateSensors([opticline.IRSensor(0)], usePre=True)
        except RuntimeError as e:
            print(ascii(str(e)))
        """
    ).stdout
    assert out == ascii(message) + "\n"
    assert (tmp_path / CAL_FILE).read_bytes() == content


def test_failed_write_keeps_the_old_file(run_python, tmp_path):
    # A file size limit makes the write fail half-way, as a full disk would. The flat pair is
    # moved under default_port0's section on the way, so the file has to be rewritten.
    before = STORED_PORT0 + "    default_port1:\n      white_tresh: 100\n      black_tresh: 900\n"
    before += "    white_tresh: 1\n    black_tresh: 2\n"
    (tmp_path / CAL_FILE).write_text(before)
    out = run_python(
        """
        import os, resource, signal, opticline
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (60, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            opticline.IRSensorCalibration.calibrateSensors([opticline.IRSensor(0), opticline.IRSensor(1)], usePre=True)
        except RuntimeError as e:
            print(e)
        print(sorted(os.listdir(".")))
        """
    ).stdout.split("\n")
    assert out[:2] == [
        "Cannot write calibration file ./kestrl.calibration.yml: File too large",
        f"['{CAL_FILE}']",
    ]
    assert (tmp_path / CAL_FILE).read_text() == before


# A SIGALRM whose handler raises KeyboardInterrupt stands in for Ctrl-C a moment in.
INTERRUPT_SOON = """
import signal, time
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
started = time.monotonic()
"""


def test_ctrl_c_while_sampling_stores_nothing_and_leaves_the_sensors(run_python, tmp_path):
    # The robot crosses a line, so the same calibration left to run would succeed and store.
    out = run_python(
        """
import opticline, ternsim
world = ternsim.World(100, 100)
world.add_mark((50, 0), (50, 100), width=3)
robot = ternsim.Robot(wheel_radius=0.03, track_width=0.15, start=(38, 50, 0))
sensors = [ternsim.FloorSensor(0, x=7, y=1), ternsim.FloorSensor(1, x=7, y=-1)]
sim = ternsim.Simulation(world, robot, sensors).attach()
left, right = opticline.IRSensor(0), opticline.IRSensor(1)
left.setCalibration(7, 3)
sim.drive(5.0, 5.0)
"""
        + INTERRUPT_SOON
        + """
try:
    opticline.IRSensorCalibration.calibrateSensors([left, right], durationSeconds=20)
except KeyboardInterrupt:
    print(time.monotonic() - started)
print((left.whiteThreshold, left.blackThreshold), (right.whiteThreshold, right.blackThreshold))
"""
    ).stdout.split("\n")
    assert float(out[0]) < 10
    assert out[1] == "(3.0, 7.0) (0.0, 0.0)"
    assert not (tmp_path / CAL_FILE).exists()


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit(3)"])
def test_interruption_raised_in_a_status_callback_ends_the_routine(run_python, tmp_path, raised):
    # Raised in the callback of the read-data message, before sampling: the calibration ends at
    # once with that exception, changing nothing; the callback stays installed.
    out = run_python(
        f"""
        import sys, time, opticline, ternlog
        statuses = []
        def on_status(activity, text):
            statuses.append(text)
            if len(statuses) == 1:
                raise {raised}
        ternlog.on_calibration_status(on_status)
        s = opticline.IRSensor(0)
        s.setCalibration(7, 3)
        started = time.monotonic()
        try:
            opticline.IRSensorCalibration.calibrateSensors([s], durationSeconds=5.0)
        except BaseException as e:
            print(type(e).__name__, time.monotonic() - started < 1.0)
        print(s.whiteThreshold, s.blackThreshold)
        # Still installed: the next attempt's messages arrive.
        print(opticline.IRSensorCalibration.calibrateSensors([s], 0.05), statuses[1:])
        """
    )
    name = raised.split("(")[0]
    assert proc_lines(out)[:3] == [
        f"{name} True",
        "3.0 7.0",
        "False ['{\"type\":\"IR\",\"state\":\"readData\"}', '{\"type\":\"IR\",\"state\":\"retrying\"}']",
    ]
    assert "Exception ignored" not in out.stderr
    assert not (tmp_path / CAL_FILE).exists()


def test_ctrl_c_while_a_status_callback_runs_ends_the_routine(run_python, tmp_path):
    # Ctrl-C (a SIGALRM standing in) arrives while the callback of the confirm message runs, after
    # the store: KeyboardInterrupt reaches the caller, not the unraisable hook.
    (tmp_path / CAL_FILE).write_text(STORED_PORT0)
    out = run_python(
        """
        import signal, time, opticline, ternlog
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        def on_status(activity, text):
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            time.sleep(5)
        ternlog.on_calibration_status(on_status)
        started = time.monotonic()
        try:
            opticline.IRSensorCalibration.calibrateSensors([opticline.IRSensor(0)], usePre=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - started < 2.0)
        """
    )
    assert proc_lines(out)[:1] == ["KeyboardInterrupt True"]
    assert "Exception ignored" not in out.stderr
    assert (tmp_path / CAL_FILE).read_text() == STORED_PORT0


def test_an_ordinary_exception_in_a_status_callback_is_reported_and_the_routine_goes_on(
    run_python, tmp_path
):
    (tmp_path / CAL_FILE).write_text(STORED_PORT0)
    out = run_python(
        """
        import opticline, ternlog
        def on_status(activity, text):
            raise ValueError("broken display")
        ternlog.on_calibration_status(on_status)
        s = opticline.IRSensor(0)
        print(opticline.IRSensorCalibration.calibrateSensors([s], usePre=True), s.blackThreshold)
        """
    )
    assert proc_lines(out)[:1] == ["True 900.0"]
    assert "ValueError: broken display" in out.stderr


def proc_lines(proc):
    return proc.stdout.split("\n")
