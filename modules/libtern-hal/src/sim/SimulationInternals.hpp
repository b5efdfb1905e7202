#pragma once

// What the simulator's source files share and its tests and benchmarks reach: the choice of
// search, the caches of what is derived from a world, and small helpers.

#include <bit>
#include <cstdint>

#include "MarkIndex.hpp"
#include "WallIndex.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

/// How the contact search of a sweep pass and the ray cast of a distance sample find the wall
/// segments to test, and a floor or reflectance sample the floor marks. All ways give the same
/// results bit for bit.
enum class SegmentSearch : std::uint8_t {
  automatic,   ///< the grid for worlds with enough segments to gain from it, else every segment
  exhaustive,  ///< every segment and every mark, in list order
  indexed,     ///< the grid whenever the world allows one
};
/// Chooses the search of `Simulation` on the calling thread (for tests and measurements);
/// returns the previous choice. The default is `automatic`.
SegmentSearch setSegmentSearch(SegmentSearch search);
/// The search in effect on the calling thread.
SegmentSearch segmentSearch();

inline bool sameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The wall segments and their index for the last world seen on this thread. They are a pure
// function of the world, so they are rebuilt only when its size or the revision of its elements
// differs from the ones they were built for; a changed world is picked up at the next step or
// sample.
struct WallCache {
  bool valid = false;
  float width = 0.0f;
  float height = 0.0f;
  std::uint64_t revision = 0;
  WallIndex index;
  bool useGrid = false;  // for the search in effect when it was last looked up
};

/// The wall segments and their index for `world`, from this thread's cache.
const WallCache& wallsOf(const SimWorld& world);
/// The floor marks and their grid for `world`, from this thread's cache.
const MarkIndex& marksOf(const SimWorld& world);
/// Whether floor samples ask the marks' grid, by the search in effect.
bool markGrid();

}  // namespace libtern::hal::sim::detail
