#pragma once

#include <vector>

#include "libtern/hal/analog/Analog.hpp"

namespace libtern::sensors::ir {

/// An infrared reflectance sensor on one analog port: higher readings mean a darker surface.
/// Judges the surface black or white from two thresholds in raw reading units (0..1023).
class IRSensor : public hal::analog::AnalogSensor {
 public:
  /// Claims `port`; throws std::out_of_range("Port number out of range") unless 0..5.
  explicit IRSensor(int port);

  /// Stores both thresholds unchecked; black first.
  void setCalibration(float blackThreshold, float whiteThreshold);
  /// Derives both thresholds from `values` by two-means clustering; false leaves them unchanged.
  bool calibrate(const std::vector<float>& values);

  /// True when a fresh reading is strictly above the black threshold.
  virtual bool isOnBlack();
  /// True when a fresh reading is strictly below the white threshold.
  bool isOnWhite();
  /// 0 at or below white, 1 at or above black, linear in between (one fresh reading).
  float probabilityOfBlack();
  /// 1 minus the black probability of one fresh reading.
  float probabilityOfWhite();

  float whiteThreshold = 0.0f;  ///< reading at or below which the surface is fully white
  float blackThreshold = 0.0f;  ///< reading at or above which the surface is fully black
};

}  // namespace libtern::sensors::ir
