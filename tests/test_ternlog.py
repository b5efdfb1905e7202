"""ternlog: Python's logging records through foundation's filtered path. Scenarios run in a fresh
interpreter in tmp_path and read the log file back."""

import json
import logging
import re

import pytest

LINE = re.compile(r"^\S+ \S+ \| +\d+\.\d{3}s \| (.{8}) \| (.{30,}?) \| (.*)$")


def log_lines(tmp_path):
    """(level name, source column, message) of every line after "Logging to directory"."""
    text = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text()
    lines = []
    for line in text.splitlines()[1:]:
        match = LINE.match(line)
        if match:
            lines.append((match.group(1).rstrip(), match.group(2).rstrip(), match.group(3)))
        else:  # continuation of a multi-line message
            lines[-1] = (*lines[-1][:2], lines[-1][2] + "\n" + line)
    return lines


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


EMIT_ALL = """\
import logging
log = logging.getLogger(__name__)
def run():
    for level in (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR):
        log.log(level, "%s from %s", logging.getLevelName(level), __name__)
"""


def test_file_and_package_filters_apply_to_python_files(tmp_path, run_python):
    write(tmp_path / "robot" / "motion" / "drive.py", EMIT_ALL)
    write(tmp_path / "robot" / "vision.py", EMIT_ALL)
    run_python("""
        import logging, foundation, ternlog
        from foundation import Level
        foundation.initialize_logging()
        ternlog.install()
        foundation.set_global_level(Level.error)
        foundation.set_file_level("vision.py", Level.debug)      # base name with extension
        foundation.set_package_level("robot/motion/", Level.warn)  # a package fragment
        from robot import vision
        from robot.motion import drive
        vision.run()
        drive.run()
        logging.getLogger("main").warning("main warning")          # global level: dropped
        logging.getLogger("main").error("main error")
        foundation.shutdown_logging()
    """)
    assert log_lines(tmp_path) == [
        ("debug", "r.vision.py", "DEBUG from robot.vision"),
        ("info", "r.vision.py", "INFO from robot.vision"),
        ("warning", "r.vision.py", "WARNING from robot.vision"),
        ("error", "r.vision.py", "ERROR from robot.vision"),
        ("warning", "r.m.drive.py", "WARNING from robot.motion.drive"),
        ("error", "r.m.drive.py", "ERROR from robot.motion.drive"),
        ("error", "<string>", "main error"),
    ]


def test_file_filter_beats_package_filter_for_python_files(tmp_path, run_python):
    write(tmp_path / "robot" / "motion" / "drive.py", EMIT_ALL)
    run_python("""
        import foundation, ternlog
        from foundation import Level
        foundation.initialize_logging()
        ternlog.install()
        foundation.set_package_level("robot/", Level.debug)
        foundation.set_file_level("drive.py", Level.error)
        from robot.motion import drive
        drive.run()
        foundation.shutdown_logging()
    """)
    assert [line[0] for line in log_lines(tmp_path)] == ["error"]


@pytest.mark.parametrize(
    "levelno, expected",
    [
        (0, "trace"),
        (5, "trace"),
        (7, "trace"),
        (8, "debug"),  # nearer to DEBUG (10) than to TRACE (5)
        (logging.DEBUG, "debug"),
        (15, "info"),  # half-way: the more severe level
        (logging.INFO, "info"),
        (logging.WARNING, "warn"),
        (logging.ERROR, "error"),
        (45, "critical"),
        (logging.CRITICAL, "critical"),
        (1000, "critical"),
    ],
)
def test_levels_map_to_the_nearest_library_level(levelno, expected):
    import foundation
    import ternlog

    assert ternlog.library_level(levelno) == getattr(foundation.Level, expected)


def test_message_carries_exception_and_stack_text(tmp_path, run_python):
    run_python("""
        import logging, foundation, ternlog
        foundation.initialize_logging()
        ternlog.install()
        log = logging.getLogger("app")
        try:
            1 / 0
        except ZeroDivisionError:
            log.exception("step %d failed", 3)
        log.info("here", stack_info=True)
        foundation.shutdown_logging()
    """)
    (level, _, failed), (_, _, here) = log_lines(tmp_path)
    assert level == "error"
    assert failed.startswith("step 3 failed\nTraceback (most recent call last):\n")
    assert failed.endswith("ZeroDivisionError: division by zero")
    assert here.startswith("here\nStack (most recent call last):\n")


def test_nul_characters_and_a_formatter_of_the_handler(tmp_path, run_python):
    run_python("""
        import logging, foundation, ternlog
        foundation.initialize_logging()
        handler = ternlog.install()
        log = logging.getLogger("app")
        log.warning("before\\0after")            # would end the native zero-terminated text
        handler.setFormatter(logging.Formatter("%(name)s says %(message)s"))
        log.warning("hello")
        foundation.shutdown_logging()
    """)
    assert [line[2] for line in log_lines(tmp_path)] == ["before\\0after", "app says hello"]


def test_handler_never_raises_into_the_logging_call(tmp_path, run_python):
    proc = run_python("""
        import logging, foundation, ternlog
        foundation.initialize_logging()
        ternlog.install()
        log = logging.getLogger("app")
        log.info("%d apples", "three")      # bad arguments
        log.info("still logging")
        logging.raiseExceptions = False     # then handleError stays silent
        log.info("%d pears", "two")
        foundation.shutdown_logging()
    """)
    assert [line[2] for line in log_lines(tmp_path)] == ["still logging"]
    assert proc.stderr.count("--- Logging error ---") == 1
    assert "Message: '%d apples'" in proc.stderr


def test_lone_surrogates_are_written_escaped(tmp_path, run_python):
    # os.listdir gives undecodable bytes of a file name as lone surrogates.
    proc = run_python("""
        import logging, foundation, ternlog
        foundation.initialize_logging()
        ternlog.install()
        log = logging.getLogger("app")
        log.info("reading %s", "scan\\udcff.csv")
        log.warning("half a pair \\ud800 in the message")
        record = log.makeRecord("app", logging.INFO, "/robot/odd\\udc80/drive.py", 1, "path", (), None)
        log.handle(record)
        foundation.shutdown_logging()
    """)
    assert "Logging error" not in proc.stderr
    assert [line[2] for line in log_lines(tmp_path)] == [
        "reading scan\\udcff.csv",
        "half a pair \\ud800 in the message",
        "path",
    ]


def test_install_once_per_logger(tmp_path, run_python):
    run_python("""
        import logging, ternlog
        first = ternlog.install("robot")
        assert ternlog.install(logging.getLogger("robot")) is first
        assert logging.getLogger("robot").handlers == [first]
        ternlog.install("chatty", level=5)
        assert logging.getLogger("chatty").level == 5
        ternlog.install("quiet", level=None)
        assert logging.getLogger("quiet").level == logging.NOTSET
        assert ternlog.install() in logging.getLogger().handlers
    """)


def test_logger_level_follows_the_filters(run_python):
    # Kept at the lowest level any filter lets through (8 and above map to debug, 15 and above
    # to info), never above the logger's effective level before install, and given back by
    # uninstall.
    proc = run_python("""
        import logging, foundation, ternlog
        from foundation import Level
        root, verbose = logging.getLogger(), logging.getLogger("verbose")
        verbose.setLevel(logging.DEBUG)
        foundation.set_file_level("vision.py", Level.warn)    # before install: counted too
        levels = []
        def note():
            levels.append([root.level, verbose.level])
        ternlog.install(); ternlog.install("verbose"); note()
        foundation.set_file_level("vision.py", Level.debug); note()
        foundation.set_package_level("robot/", Level.trace); note()
        foundation.clear_package_level("robot/"); note()
        foundation.clear_file_level("vision.py"); note()
        foundation.set_global_level(Level.error); note()
        foundation.set_global_level(Level.off); note()
        foundation.clear_filters(); note()
        ternlog.uninstall(); ternlog.uninstall("verbose"); ternlog.uninstall("never installed")
        foundation.set_global_level(Level.trace); note()
        assert root.handlers == [] and verbose.handlers == []
        print(levels)
    """)
    assert proc.stdout.split("\n")[-2] == str(
        [[15, 10], [8, 8], [1, 1], [8, 8], [15, 10], [30, 10], [30, 10], [15, 10], [30, 10]]
    )


def test_uninstall_gives_caplog_back_what_it_saw(caplog):
    import ternlog

    root = logging.getLogger()
    before = (root.level, list(root.handlers))
    log = logging.getLogger("ternlog.test")

    def captured(tag):
        for levelno in (5, logging.DEBUG, logging.INFO, logging.WARNING):
            log.log(levelno, tag)
        return [r.levelno for r in caplog.records if r.getMessage() == tag]

    seen = captured("before")
    handler = ternlog.install()
    assert handler in root.handlers
    ternlog.uninstall()
    assert (root.level, root.handlers) == before
    assert captured("after") == seen


# opticline's diagnostics into Python's logging.

READ_DATA = '{"type":"IR","state":"readData"}'
RETRYING = '{"type":"IR","state":"retrying"}'
NO_VALUES = "Calibration aborted: no values provided."


@pytest.fixture
def sensor():
    import opticline
    import ternlog

    yield opticline.IRSensor(5)
    ternlog.unroute_opticline()
    ternlog.on_calibration_status(None)


def test_caplog_sees_opticline_warnings_only_while_routed(sensor, caplog):
    import ternlog

    sensor.calibrate([])
    assert caplog.records == []

    ternlog.route_opticline()
    ternlog.route_opticline()  # one route, not two
    sensor.calibrate([])
    (record,) = caplog.records
    assert (record.name, record.levelno) == ("opticline", logging.WARNING)
    assert record.getMessage() == NO_VALUES
    assert record.pathname.endswith("modules/libtern-sensor-ir/src/IRSensor.cpp")
    assert record.filename == "IRSensor.cpp"

    ternlog.unroute_opticline()
    sensor.calibrate([])
    assert len(caplog.records) == 1


def test_calibration_status_and_warnings_of_a_failed_attempt(sensor, caplog):
    import opticline
    import ternlog

    statuses = []
    ternlog.route_opticline()
    ternlog.on_calibration_status(lambda activity, text: statuses.append((activity, text)))
    # Every port of the mock platform reads 1023: the readings have no range.
    assert not opticline.IRSensorCalibration.calibrateSensors([sensor], durationSeconds=0.03)
    assert statuses == [("calibrate_sensors", READ_DATA), ("calibrate_sensors", RETRYING)]
    assert [(r.levelname, r.filename, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "IRSensor.cpp", "Calibration aborted: insufficient sensor range (0.000000)."),
        ("WARNING", "IRSensorCalibration.cpp", "Retrying..."),
    ]

    ternlog.on_calibration_status(None)
    opticline.IRSensorCalibration.calibrateSensors([sensor], durationSeconds=0.03)
    assert len(statuses) == 2


def test_opticline_lines_reach_the_library_log_through_its_filters(tmp_path, run_python):
    run_python("""
        import foundation, opticline, ternlog
        from foundation import Level
        foundation.initialize_logging()
        ternlog.install()
        ternlog.route_opticline()
        foundation.set_file_level("IRSensorCalibration.cpp", Level.error)
        sensors = [opticline.IRSensor(0)]
        opticline.IRSensorCalibration.calibrateSensors(sensors, durationSeconds=0.03)
        foundation.shutdown_logging()
    """)
    assert log_lines(tmp_path) == [
        ("warning", "s.IRSensor.cpp", "Calibration aborted: insufficient sensor range (0.000000)."),
    ]


# A KeyboardInterrupt or SystemExit raised while a routed record is handled. The log statement
# that made the record cannot take an exception, so the interruption is raised as Ctrl-C's is:
# at the next interruption check of the native work under way (here: the calibration's sampling,
# which would otherwise run its 5 s), or when the call returns to Python.
INTERRUPTING_HANDLER = """
    import json, logging, sys, threading, time
    import opticline, ternlog
    got = []
    sys.unraisablehook = lambda info: got.append(["unraisable", repr(info.exc_value)])

    class Raising(logging.Handler):
        def __init__(self, on, exception):
            super().__init__()
            self.on, self.exception = on, exception
        def emit(self, record):
            got.append(["record", record.getMessage()])
            if record.getMessage() == self.on:
                raise self.exception

    def outcome(call):
        start = time.monotonic()
        try:
            call()
        except BaseException as e:
            return [type(e).__name__, str(e), time.monotonic() - start < 1.0]
        return ["returned", "", time.monotonic() - start < 1.0]

    ternlog.route_opticline()
    logger = logging.getLogger("opticline")
    logger.setLevel(logging.INFO)
"""


def run_interrupting(run_python, program):
    """What `got` holds once `program` has run after INTERRUPTING_HANDLER in a fresh
    interpreter."""
    out = run_python(INTERRUPTING_HANDLER + program + "\n    print(json.dumps(got))\n").stdout
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize(
    ("exception", "expected"),
    [
        ("KeyboardInterrupt('from the handler')", ["KeyboardInterrupt", "from the handler"]),
        ("SystemExit(3)", ["SystemExit", "3"]),
    ],
    ids=["KeyboardInterrupt", "SystemExit"],
)
def test_an_interruption_in_a_routed_handler_ends_the_calibration(run_python, exception, expected):
    got = run_interrupting(
        run_python,
        f"""
    logger.addHandler(Raising("Collecting Sensor Values", {exception}))
    sensor = opticline.IRSensor(0)
    got.append(outcome(lambda: opticline.IRSensorCalibration.calibrateSensors(
        [sensor], durationSeconds=5.0)))
    opticline.IRSensor(0)  # the handler is still routed: "already in use" reaches it
    """,
    )
    assert got == [
        ["record", "Collecting Sensor Values"],
        [*expected, True],  # within the next interruption check, not after 5 s
        ["record", "Analog port 0 is already in use!"],
    ]


def test_an_interruption_outside_long_work_is_raised_when_the_call_returns(run_python):
    got = run_interrupting(
        run_python,
        """
    logger.addHandler(Raising("Analog port 1 is already in use!", KeyboardInterrupt("stop")))
    first = opticline.IRSensor(1)
    def construct_a_second():
        opticline.IRSensor(1)
        got.append(["the next statement ran"])
    got.append(outcome(construct_a_second))
    """,
    )
    assert got == [
        ["record", "Analog port 1 is already in use!"],
        ["KeyboardInterrupt", "stop", True],
    ]


def test_an_interruption_in_another_thread_ends_that_threads_calibration(run_python):
    got = run_interrupting(
        run_python,
        """
    logger.addHandler(Raising("Collecting Sensor Values", KeyboardInterrupt("in the worker")))
    sensor = opticline.IRSensor(0)
    def work():
        got.append(outcome(lambda: opticline.IRSensorCalibration.calibrateSensors(
            [sensor], durationSeconds=5.0)))
    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    got.append(outcome(lambda: time.sleep(0.05)))  # nothing is left for the main thread
    """,
    )
    assert got == [
        ["record", "Collecting Sensor Values"],
        ["KeyboardInterrupt", "in the worker", True],
        ["returned", "", True],
    ]


def test_an_ordinary_exception_in_a_routed_handler_is_reported_and_the_route_removed(
    run_python,
):
    got = run_interrupting(
        run_python,
        """
    class Failing(logging.Filter):
        def filter(self, record):
            got.append(["record", record.getMessage()])
            raise ValueError("filter failed")
    logger.addFilter(Failing())
    sensor = opticline.IRSensor(0)
    got.append(outcome(lambda: opticline.IRSensorCalibration.calibrateSensors(
        [sensor], durationSeconds=0.05)))
    """,
    )
    assert got == [
        ["record", "Collecting Sensor Values"],
        ["unraisable", "ValueError('filter failed')"],
        ["returned", "", True],
    ]
