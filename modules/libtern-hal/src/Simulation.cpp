// Stub while the simulator is written: the robot stands still and no sensor reads.
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim {

void Simulation::step(float) {}
std::optional<std::uint16_t> Simulation::sampleAnalog(std::uint8_t) const { return std::nullopt; }
Footprint Simulation::footprint() const {
  return {footprintWidth, footprintLength, footprintOffsetForward, footprintOffsetLateral};
}

}  // namespace libtern::hal::sim
