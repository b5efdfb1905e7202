// Placeholder until the simulator lands.
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim {

void Simulation::step(float) {}
std::optional<std::uint16_t> Simulation::sampleAnalog(std::uint8_t) const { return std::nullopt; }

}  // namespace libtern::hal::sim
