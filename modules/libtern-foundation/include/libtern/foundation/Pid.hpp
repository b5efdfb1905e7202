#pragma once

#include <cmath>
#include <string>

namespace libtern::foundation {

/// Three PID gains, as carried by a motor calibration record.
struct PidGains {
  double kp = 1.0;  ///< proportional gain (command per unit of error)
  double ki = 0.0;  ///< integral gain (command per unit of error times time)
  double kd = 0.0;  ///< derivative gain (command per unit of error per time)
};

/// Gains and limits of a PidController; nothing is validated, the algorithm clamps instead.
struct PidConfig {
  double kp = 1.0;                    ///< proportional gain
  double ki = 0.0;                    ///< integral gain
  double kd = 0.0;                    ///< derivative gain
  double integral_max = 10.0;         ///< integral limited to [-integral_max, integral_max]
  double integral_deadband = 0.01;    ///< integrate only while |error| is strictly above this
  double derivative_lpf_alpha = 0.1;  ///< weight of the newest raw derivative, clamped to 0..1
  double output_min = -10.0;          ///< lower output limit (command)
  double output_max = 10.0;           ///< upper output limit (command)
};

/// The clamp of the control algorithms: the upper bound is tested first, so with lo > hi every
/// value above hi yields hi and every other ordinary value lo; NaN is returned unchanged.
constexpr double clamp(double v, double lo, double hi) noexcept {
  if (v > hi) return hi;
  if (v < lo) return lo;
  return v;
}

/// Discrete PID controller with a deadband-limited integral, a low-pass filtered derivative and
/// a saturated output. Never throws; non-finite inputs propagate.
class PidController {
 public:
  /// A fresh controller owning a copy of `config`.
  explicit PidController(const PidConfig& config = PidConfig{}) noexcept : config_(config) {}

  /// One control step: `error` of this iteration and `dt` > 0 since the previous one (caller's
  /// time unit); returns the saturated command. With dt <= 0 returns 0.0 and changes nothing.
  // Defined here so that the Python binding inlines it: the arithmetic must vanish under the
  // call overhead.
  double update(double error, double dt) noexcept {
    if (dt <= 0.0) return 0.0;
    const double proportional = config_.kp * error;
    if (std::abs(error) > config_.integral_deadband) {
      integral_ = clamp(integral_ + error * dt, -config_.integral_max, config_.integral_max);
    }
    const double integral_term = config_.ki * integral_;
    if (first_update_) {
      // derivative_ is 0.0 here: only construction and reset() set first_update_.
      first_update_ = false;
    } else {
      const double a = clamp(config_.derivative_lpf_alpha, 0.0, 1.0);
      const double raw = (error - prev_error_) / dt;
      derivative_ = raw * a + (1.0 - a) * derivative_;
    }
    const double output = (proportional + integral_term) + config_.kd * derivative_;
    const double limited = clamp(output, config_.output_min, config_.output_max);
    prev_error_ = error;
    return limited;
  }

  /// Clears integral, previous error and derivative and makes the next update a first one;
  /// the configuration, including gains from set_gains, stays.
  void reset() noexcept;

  /// Replaces the three gains; the accumulated state is kept.
  void set_gains(double kp, double ki, double kd) noexcept;

  /// The accumulated integral (error times time), after limiting.
  double integral() const noexcept { return integral_; }
  /// The filtered derivative of the error (error per time).
  double derivative() const noexcept { return derivative_; }

 private:
  PidConfig config_;
  double integral_ = 0.0;
  double prev_error_ = 0.0;
  double derivative_ = 0.0;
  bool first_update_ = true;
};

/// Text form "PidGains(kp=1, ki=0, kd=0)".
std::string to_string(const PidGains& gains);
/// Text form "PidConfig(kp=1, ki=0, ..., output_max=10)" with all eight fields.
std::string to_string(const PidConfig& config);

}  // namespace libtern::foundation
