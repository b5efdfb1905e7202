#pragma once

#include <cmath>
#include <string>

namespace libtern::foundation {

/// Feedforward coefficients; the command is kS*sign(v) + kV*v + kA*a.
struct Feedforward {
  double kS = 0.0;  ///< static term (command), applied with the sign of a non-zero velocity
  double kV = 0.0;  ///< velocity coefficient (command per unit of velocity)
  double kA = 0.0;  ///< acceleration coefficient (command per unit of acceleration)
};

/// Open-loop command from a desired velocity and acceleration. Never throws.
class FeedforwardController {
 public:
  /// A controller owning a copy of `config`.
  explicit FeedforwardController(const Feedforward& config = Feedforward{}) noexcept
      : config(config) {}

  /// The command for `velocity` and `acceleration`; the static term is left out at zero
  /// velocity of either sign, and any non-zero velocity adds the full +-kS.
  // Defined here so that the Python binding inlines it.
  double calculate(double velocity, double acceleration) const noexcept {
    const double base = velocity * config.kV + acceleration * config.kA;
    if (velocity == 0.0) return base;
    return config.kS * std::copysign(1.0, velocity) + base;
  }

  /// The coefficients, read and replaced directly.
  Feedforward config;
};

/// Text form "Feedforward(kS=0, kV=0, kA=0)".
std::string to_string(const Feedforward& feedforward);

}  // namespace libtern::foundation
