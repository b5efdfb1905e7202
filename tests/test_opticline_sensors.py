"""The Python surface of AnalogSensor and IRSensor: ports, thresholds, classification of the
mock platform's default reading, calibration from Python, and the module's public names."""

import math

import numpy as np
import opticline
import pytest
from opticline import AnalogSensor, IRSensor


def test_module_exposes_exactly_its_classes():
    public = {name for name in dir(opticline) if not name.startswith("_")}
    assert public == {"AnalogSensor", "IRSensor", "IRSensorCalibration"}


def test_irsensor_members_in_registration_order():
    members = [name for name in vars(IRSensor) if name == "__init__" or not name.startswith("_")]
    assert members == [
        "__init__",
        "setCalibration",
        "calibrate",
        "blackThreshold",
        "whiteThreshold",
        "probabilityOfBlack",
        "probabilityOfWhite",
        "isOnBlack",
        "isOnWhite",
    ]


@pytest.mark.parametrize("port", [0, 5])
def test_ports_zero_to_five_are_accepted(port):
    sensor = IRSensor(port=port)
    assert isinstance(sensor, AnalogSensor)
    assert sensor.port == port
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (0.0, 0.0)


@pytest.mark.parametrize("port", [6, -1, 255], ids=["6", "-1", "255"])
def test_ports_outside_zero_to_five_raise_index_error(port):
    with pytest.raises(IndexError, match="^Port number out of range$"):
        IRSensor(port)


# A port must be an int in the signed 32-bit range; nothing is rounded or truncated into one.
@pytest.mark.parametrize(
    "port",
    [1.0, np.float32(1.0), "1", None, 2**31, -(2**31) - 1],
    ids=["float", "numpy-float32", "text", "None", "2**31", "-2**31-1"],
)
def test_ports_that_are_not_32_bit_ints_raise_type_error(port):
    with pytest.raises(TypeError):
        IRSensor(port)


def test_analog_sensor_is_only_a_base():
    with pytest.raises(TypeError):
        AnalogSensor(0)


def test_default_reading_and_its_classification(run_python):
    # A fresh interpreter, so the platform holds its default port values (512, read as 1023).
    proc = run_python(
        """
        import opticline
        s = opticline.IRSensor(0)
        print(s.read(), s.isOnBlack(), s.isOnWhite(), s.probabilityOfBlack(),
              s.probabilityOfWhite())
        """
    )
    assert proc.stdout.split() == ["1023", "True", "False", "1.0", "0.0"]


@pytest.mark.parametrize("name", ["blackThreshold", "whiteThreshold", "port"])
def test_thresholds_and_port_are_read_only(name):
    sensor = IRSensor(1)
    with pytest.raises(AttributeError):
        setattr(sensor, name, 3)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.setCalibration(900, 100),
        lambda s: s.setCalibration(white_threshold=100, black_threshold=900),
        lambda s: s.setCalibration(900.0, white_threshold=100.0),
    ],
    ids=["positional", "keywords", "mixed"],
)
def test_set_calibration_takes_black_first(call):
    sensor = IRSensor(1)
    assert call(sensor) is None
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (900.0, 100.0)


def test_thresholds_are_32_bit_floats():
    sensor = IRSensor(1)
    sensor.setCalibration(0.1, 0.2)
    assert sensor.blackThreshold == float(np.float32(0.1))
    assert sensor.whiteThreshold == float(np.float32(0.2))


@pytest.mark.parametrize(
    "values",
    [
        [100, 100, 900, 900],
        (100.0, 900.0, 100.0, 900.0),
        np.array([100, 900, 900, 100], np.float32),
    ],
    ids=["list-of-ints", "tuple", "numpy-array"],
)
def test_calibrate_accepts_any_sequence_of_numbers(values):
    sensor = IRSensor(1)
    assert sensor.calibrate(values=values) is True
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (100.0, 900.0)


@pytest.mark.parametrize(
    "values",
    [[], [512] * 50, [100, 600], [0.0, math.nan, 1000.0], [0.0, math.inf, 1000.0]],
    ids=["empty", "flat", "centroids-too-close", "nan", "infinite"],
)
def test_failed_calibration_returns_false_and_keeps_thresholds(values):
    sensor = IRSensor(1)
    sensor.setCalibration(777, 222)
    assert sensor.calibrate(values) is False
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (777.0, 222.0)


@pytest.mark.parametrize(
    "values",
    [[100, "a", 900], "0123", b"\x00\x10", [None]],
    ids=["text-item", "text", "bytes", "None-item"],
)
def test_calibrate_refuses_what_is_not_a_sequence_of_numbers(values):
    sensor = IRSensor(1)
    with pytest.raises(TypeError):
        sensor.calibrate(values)


def calibration_outcome(values):
    sensor = IRSensor(3)
    sensor.setCalibration(-1.0, -2.0)
    return sensor.calibrate(values), sensor.whiteThreshold, sensor.blackThreshold


def readings_of(dtype, count=301, seed=7):
    """Mixed white and black readings scaled into the dtype's range, with its extreme values,
    so that conversions through double and rounding to 32 bits both matter."""
    rng = np.random.default_rng(seed)
    mixed = np.where(
        rng.random(count) < 0.5, rng.normal(150.0, 40.0, count), rng.normal(880.0, 40.0, count)
    )
    if np.issubdtype(dtype, np.floating):
        return (mixed * 1.0001).astype(dtype)
    info = np.iinfo(dtype)
    scale = max(1.0, info.max / 2 / 1023.0)
    values = np.clip(mixed * scale, 0, info.max / 2).astype(dtype)
    values[:2] = [info.min, info.max]
    return values


@pytest.mark.parametrize(
    "dtype",
    [
        np.float32,
        np.float64,
        np.int8,
        np.uint8,
        np.int16,
        np.uint16,
        np.int32,
        np.uint32,
        np.int64,
        np.uint64,
    ],
    ids=lambda d: d.__name__,
)
def test_calibrate_reads_arrays_exactly_as_the_same_values_in_a_list(dtype):
    values = readings_of(dtype)
    views = {
        "contiguous": values,
        "every third": values[::3],
        "reversed": values[::-2],
        "column": np.stack([values, values[::-1]], axis=1)[:, 1],
    }
    for name, view in views.items():
        assert calibration_outcome(view) == calibration_outcome(view.tolist()), name
        assert calibration_outcome(view) == calibration_outcome(list(view)), name


def test_calibrate_arrays_succeed_and_fail_as_lists_do():
    readings = readings_of(np.float64)
    # Doubles that are all single-precision numbers are clustered where they lie.
    singles = readings.astype(np.float32).astype(np.float64)
    for values in (readings, singles):
        succeeded = calibration_outcome(values)
        assert succeeded == calibration_outcome(values.tolist())
        assert succeeded[0] and succeeded[1] < 300 < 700 < succeeded[2]
    empty, narrow = np.array([], dtype=np.float64), np.full(50, 512, dtype=np.int16)
    with_nan, with_infinity = singles.copy(), singles.copy()
    with_nan[5], with_infinity[-1] = np.nan, np.inf
    for failing in (empty, narrow, with_nan, with_infinity):
        assert calibration_outcome(failing) == (False, -2.0, -1.0)


@pytest.mark.parametrize(
    "values",
    [
        np.zeros((4, 2)),
        np.array([[100.0], [900.0]]),
        np.array(["100", "900"]),
        np.array([1, None], dtype=object),
        b"\x00\x10",
    ],
    ids=["two-dimensional", "column-matrix", "text", "None-item", "bytes"],
)
def test_calibrate_refuses_arrays_that_are_not_a_sequence_of_numbers(values):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        IRSensor(1).calibrate(values)


def test_calibrate_takes_other_number_arrays_as_sequences():
    # Half floats and booleans have no fast path; they convert element by element as before.
    for values in (np.array([100, 900, 120, 880], dtype=np.float16), np.array([True, False, True])):
        assert calibration_outcome(values) == calibration_outcome(values.tolist())


@pytest.mark.parametrize(
    "method", ["read", "isOnBlack", "isOnWhite", "probabilityOfBlack", "probabilityOfWhite"]
)
def test_reading_methods_refuse_an_object_made_without_init(method):
    # __new__ alone gives an object without a constructed sensor; reading it must not crash.
    sensor = IRSensor.__new__(IRSensor)
    with pytest.raises(TypeError, match="__init__"):
        getattr(sensor, method)()


def test_reading_methods_take_no_arguments():
    sensor = IRSensor(1)
    with pytest.raises(TypeError):
        sensor.isOnBlack(1)
    with pytest.raises(TypeError):
        AnalogSensor.read(None)


def test_two_sensors_may_share_a_port():
    first, second = IRSensor(2), IRSensor(2)
    assert first.port == second.port == 2
    assert 0 <= first.read() <= 1023 and 0 <= second.read() <= 1023


def test_opticline_log_statements_write_nothing_with_foundation_logging_on(run_python, tmp_path):
    # opticline carries its own, never initialised copy of the logging entry points: neither
    # the shared-port warning nor a calibration message reaches foundation's log file.
    run_python(
        """
        import foundation
        foundation.initialize_logging()
        import opticline
        first, second = opticline.IRSensor(2), opticline.IRSensor(2)
        second.calibrate([])
        foundation.warn("foundation is logging")
        foundation.shutdown_logging()
        """
    )
    text = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text()
    assert "foundation is logging" in text
    assert "already in use" not in text
    assert "Calibration" not in text
