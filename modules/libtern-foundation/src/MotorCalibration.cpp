/*
 * Renders a motor calibration as one line of text, nesting the text of its pid value when that is
 * set and writing None otherwise.
 */
#include "libtern/foundation/MotorCalibration.hpp"

#include "libtern/foundation/detail/NumberFormat.hpp"

namespace libtern::foundation {

std::string to_string(const MotorCalibration& calibration) {
  using detail::append_number;
  std::string out = "MotorCalibration(ticks_to_rad=";
  append_number(out, calibration.ticks_to_rad);
  out += ", vel_lpf_alpha=";
  append_number(out, calibration.vel_lpf_alpha);
  out += ", pid=";
  out += calibration.pid ? to_string(*calibration.pid) : "None";
  out += ')';
  return out;
}

}  // namespace libtern::foundation
