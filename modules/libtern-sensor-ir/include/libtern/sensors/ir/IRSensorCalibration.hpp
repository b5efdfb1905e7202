#pragma once

#include <string>
#include <vector>

#include "libtern/sensors/ir/IRSensor.hpp"

namespace libtern::sensors::ir {

/// Samples and calibrates several IR sensors in one attempt, announces the outcome on the status
/// channel and keeps the thresholds in the calibration file under a named set.
///
/// Sensor lists hold non-owning pointers that must stay valid for the call; every element must
/// be non-null (std::invalid_argument otherwise, before anything is read, loaded or stored).
class IRSensorCalibration {
 public:
  IRSensorCalibration() = delete;

  /// Reads every sensor in turn, pausing 10 ms after each reading, until `durationSeconds` (cut
  /// to whole milliseconds) have passed; returns one list of readings per sensor, in order.
  /// A pass once begun completes. Throws std::invalid_argument for a NaN duration, one too
  /// long to express as a deadline in nanoseconds, or one whose readings could exceed 2^22 over
  /// all sensors (about 11.6 hours of sampling). Runs `hal::checkInterruption` between readings
  /// and lets what it throws pass.
  static std::vector<std::vector<float>> collectValues(const std::vector<IRSensor*>& sensors,
                                                       float durationSeconds);

  /// One calibration attempt. Fresh (`usePre` false): samples for `durationSeconds` and lets
  /// each sensor cluster its readings, stopping at the first that fails. Stored (`usePre` true):
  /// loads each sensor's thresholds from the set `set_name` and applies them as stored, with no
  /// test; when a sensor's entry is missing, warns (naming the file read and the sets it holds),
  /// changes no sensor, writes nothing and returns false.
  /// On success stores every sensor's thresholds under "<set_name>_port<port>" in one write
  /// (`CalibrationStore::storeAll`, one hold of the lock), then publishes the confirm message
  /// and returns true. Calibration file errors propagate; so does an interruption, which while
  /// sampling comes before any sensor or the file has changed, and during the store's wait for
  /// the lock after the sensors have their new thresholds (nothing stored), as any failed store.
  /// What the status channel's sink throws while a message is published ends the call in the
  /// same way (from Python: a KeyboardInterrupt or SystemExit in the status callback). Throws
  /// std::invalid_argument for a fresh attempt with a duration that `collectValues` refuses.
  static bool calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds,
                               bool usePre, const std::string& set_name);
};

}  // namespace libtern::sensors::ir
