/*
 * Holds the controller's reset and gain change, and the text forms of the gains and the full
 * configuration. Resetting clears only the running state and changing gains touches only the
 * configuration, so a caller that wants new gains and a fresh start must call both.
 */
#include "libtern/foundation/Pid.hpp"

#include "libtern/foundation/detail/NumberFormat.hpp"

namespace libtern::foundation {

void PidController::reset() noexcept {
  integral_ = 0.0;
  prev_error_ = 0.0;
  derivative_ = 0.0;
  first_update_ = true;
}

// The integral, previous error and filtered derivative carry over, as do the limits, deadband and
// filter setting in config_.
void PidController::set_gains(double kp, double ki, double kd) noexcept {
  config_.kp = kp;
  config_.ki = ki;
  config_.kd = kd;
}

std::string to_string(const PidGains& gains) {
  using detail::append_number;
  std::string out = "PidGains(kp=";
  append_number(out, gains.kp);
  out += ", ki=";
  append_number(out, gains.ki);
  out += ", kd=";
  append_number(out, gains.kd);
  out += ')';
  return out;
}

std::string to_string(const PidConfig& config) {
  using detail::append_number;
  std::string out = "PidConfig(kp=";
  append_number(out, config.kp);
  out += ", ki=";
  append_number(out, config.ki);
  out += ", kd=";
  append_number(out, config.kd);
  out += ", integral_max=";
  append_number(out, config.integral_max);
  out += ", integral_deadband=";
  append_number(out, config.integral_deadband);
  out += ", derivative_lpf_alpha=";
  append_number(out, config.derivative_lpf_alpha);
  out += ", output_min=";
  append_number(out, config.output_min);
  out += ", output_max=";
  append_number(out, config.output_max);
  out += ')';
  return out;
}

}  // namespace libtern::foundation
