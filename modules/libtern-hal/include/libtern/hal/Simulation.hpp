#pragma once

#include <cstdint>
#include <optional>

namespace libtern::hal::sim {

/// A simulated robot in a simulated world, attached to the mock platform.
class Simulation {
 public:
  /// Advances the robot by `dt` seconds (greater than 0).
  void step(float dt);
  /// Reading in 0..1023 of the simulated sensor on `port`, or nothing when there is none.
  std::optional<std::uint16_t> sampleAnalog(std::uint8_t port) const;
};

}  // namespace libtern::hal::sim
