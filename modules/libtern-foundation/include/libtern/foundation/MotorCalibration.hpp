#pragma once

#include <numbers>
#include <optional>
#include <string>

#include "libtern/foundation/Pid.hpp"

namespace libtern::foundation {

/// Per-motor calibration: encoder scale, velocity filter factor and optional PID gains.
struct MotorCalibration {
  double ticks_to_rad = std::numbers::pi / 720.0;  ///< radians per encoder tick (1440 a turn)
  double vel_lpf_alpha = 0.5;   ///< velocity low-pass factor, weight of the newest sample (0..1)
  std::optional<PidGains> pid;  ///< PID gains of this motor; absent when the record has none
};

/// Text form "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, pid=None)", with
/// the text form of the gains in place of None when present.
std::string to_string(const MotorCalibration& calibration);

}  // namespace libtern::foundation
