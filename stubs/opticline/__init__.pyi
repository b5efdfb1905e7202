"""Python bindings for libtern-sensors-ir.

Infrared reflectance line sensors (``IRSensor``) on the analog ports 0 to 5 of the mock
platform, and the calibration routine (``IRSensorCalibration``) that samples several sensors,
derives their thresholds and stores them in ``./kestrl.calibration.yml``.

Readings are integers from 0 to 1023; a higher reading means a darker surface. The module logs
nothing by default (its log lines and the routine's status messages go nowhere).
"""

from collections.abc import Callable, Sequence
from typing import Never

from . import _sim as _sim

class _BindingType(type):
    """Metaclass that the binding layer gives every class of this module."""

class AnalogSensor(metaclass=_BindingType):
    """A sensor bound to one analog port; the base class of ``IRSensor``.

    Made through its subclasses only (it has no constructor of its own). The port is claimed
    while the sensor exists; a second sensor on the same port works but logs the warning
    "Analog port N is already in use!".
    """

    def __init__(self, *args: Never, **kwargs: Never) -> None:
        """There is no constructor: calling the class raises TypeError."""

    @property
    def port(self) -> int:
        """The analog port, 0 to 5."""

    def read(self) -> int:
        """One raw reading of the port, 0 to 1023 (higher is darker). With a simulation
        attached the read first advances it and returns the simulated sensor's reading;
        otherwise it is the port's stored value with noise."""

class IRSensor(AnalogSensor, metaclass=_BindingType):
    """Infrared reflectance sensor that judges the surface under it black or white.

    Two thresholds in raw reading units (0 to 1023) split the scale: at or below
    ``whiteThreshold`` the surface is fully white, at or above ``blackThreshold`` fully black,
    and in between ``probabilityOfBlack`` rises linearly from 0 to 1. Every classification call
    takes one fresh reading. A new sensor has both thresholds at 0.0, so any positive reading
    counts as black until it is calibrated.
    """

    def __init__(self, port: int) -> None:
        """A sensor on analog ``port`` (an int from 0 to 5; IndexError "Port number out of
        range" otherwise). Both thresholds start at 0.0."""

    def setCalibration(self, black_threshold: float, white_threshold: float) -> None:
        """Sets both thresholds (black first), in reading units, without any check: equal or
        inverted thresholds are stored as given."""

    def calibrate(self, values: Sequence[float]) -> bool:
        """Derives both thresholds from ``values``, readings taken over white and black
        surface, by two-means clustering: the mean of the low group becomes
        ``whiteThreshold`` and the mean of the high group ``blackThreshold``.

        Refused (returns False, thresholds unchanged) when there are no values, when the
        readings span less than 500, or when the two means lie less than 700 apart (or less
        than a quarter of the span). Returns True when the thresholds were set.
        """

    @property
    def blackThreshold(self) -> float:
        """Reading at or above which the surface counts as fully black (0.0 until set)."""

    @property
    def whiteThreshold(self) -> float:
        """Reading at or below which the surface counts as fully white (0.0 until set)."""

    def probabilityOfBlack(self) -> float:
        """0.0 for a reading at or below ``whiteThreshold``, else 1.0 at or above
        ``blackThreshold``, else the reading's linear position between the two (0..1)."""

    def probabilityOfWhite(self) -> float:
        """1.0 minus the black probability of a fresh reading (each call reads again)."""

    def isOnBlack(self) -> bool:
        """True when a fresh reading is strictly above ``blackThreshold``."""

    def isOnWhite(self) -> bool:
        """True when a fresh reading is strictly below ``whiteThreshold``."""

class IRSensorCalibration(metaclass=_BindingType):
    """Samples and calibrates several ``IRSensor``s together; static methods only (the class
    cannot be instantiated). Holds the interpreter lock while it samples."""

    def __init__(self, *args: Never, **kwargs: Never) -> None:
        """There is no constructor: calling the class raises TypeError."""

    @staticmethod
    def calibrateSensors(
        sensors: Sequence[IRSensor],
        durationSeconds: float = 5.0,
        usePre: bool = False,
        set_name: str = "default",
    ) -> bool:
        """One calibration attempt for all ``sensors``.

        With ``usePre`` False: samples every sensor in turn for ``durationSeconds`` (10 ms
        pause after each reading, see ``collectValues``), then calls each sensor's
        ``calibrate`` with its readings. At the first sensor that fails it stops and returns
        False (the caller may try again); later sensors keep their thresholds and nothing is
        stored. With ``usePre`` True: nothing is sampled; each sensor's thresholds are loaded
        from the calibration file under the key ``<set_name>_port<port>`` and applied as they
        are; when a sensor's pair is missing no sensor changes and the result is False. On success the thresholds of every sensor are written to
        ``./kestrl.calibration.yml`` under ``root / ir-calibration / <set_name>_port<port>`` and
        the result is True.
        """

    @staticmethod
    def collectValues(
        sensors: Sequence[IRSensor], durationSeconds: float = 5.0
    ) -> list[list[float]]:
        """Reads every sensor in turn, pausing 10 ms after each reading, until
        ``durationSeconds`` have passed; returns one list of readings per sensor, all of the
        same length. A pass once begun is completed, so the call may overrun by one pass."""

def _set_log_handler(handler: Callable[[int, str, str], object] | None) -> None:
    """Routes opticline's log lines to ``handler(level, source_file, message)``: the level as
    ``foundation.Level``'s values, the full native source path and the text. None restores the
    default silence. A KeyboardInterrupt or SystemExit raised in the handler is raised in the
    program as an interruption is; any other exception is reported as unraisable and the handler
    removed."""

def _set_status_handler(handler: Callable[[str, str], object] | None) -> None:
    """Hands the calibration routine's status messages to ``handler(activity, text)``; None
    discards them again. A handler that raises is reported as unraisable and removed."""
