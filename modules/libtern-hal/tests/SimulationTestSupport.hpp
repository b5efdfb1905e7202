#pragma once

// Helpers that more than one of the simulator's test files use.

#include <algorithm>
#include <vector>

#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"

namespace libtern::hal::sim::test_support {

/// The deepest penetration (centimetres) of the footprint at `pose` into any of `segments`.
inline float deepestPenetration(const SimPose& pose, const Footprint& fp,
                                const std::vector<WorldElement>& segments) {
  float deepest = 0.0f;
  for (const WorldElement& s : segments) {
    const Contact c = testContact(pose, fp, s);
    if (c.hit) deepest = std::max(deepest, c.depth);
  }
  return deepest;
}

}  // namespace libtern::hal::sim::test_support
