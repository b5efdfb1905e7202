// The world: its element list and revisions, the wall segments derived from it, and the
// per-thread caches of the segments, the marks and their grids.
#include "libtern/hal/Simulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "SimulationInternals.hpp"

namespace libtern::hal::sim {

using detail::kEps;
namespace {

// Process-wide source of `WorldElements` revisions; 0 is never handed out.
std::atomic<std::uint64_t> lastRevision{0};

thread_local detail::SegmentSearch currentSearch = detail::SegmentSearch::automatic;

WorldElement wallSegment(float x1, float y1, float x2, float y2) {
  return WorldElement{kWall, x1, y1, x2, y2, 0.0f};
}

}  // namespace

namespace detail {

// Below this many segments a grid query costs more than testing every segment.
constexpr std::size_t kMinSegmentsForGrid = 64;

// The floor marks and their grid for the last world seen on this thread, rebuilt as the walls
// are when the world's elements change.
struct MarkCache {
  bool valid = false;
  std::uint64_t revision = 0;
  MarkIndex index;
};

const MarkIndex& marksOf(const SimWorld& world) {
  thread_local MarkCache cache;
  if (!cache.valid || cache.revision != world.elements.revision()) {
    cache.valid = false;
    cache.revision = world.elements.revision();
    cache.index.build(world);
    cache.valid = true;
  }
  return cache.index;
}

// Whether floor samples ask the marks' grid, by the search in effect.
bool markGrid() { return currentSearch != SegmentSearch::exhaustive; }

const WallCache& wallsOf(const SimWorld& world) {
  thread_local WallCache cache;
  if (!cache.valid || !sameBits(cache.width, world.width) ||
      !sameBits(cache.height, world.height) || cache.revision != world.elements.revision()) {
    cache.valid = false;
    cache.width = world.width;
    cache.height = world.height;
    cache.revision = world.elements.revision();
    cache.index.build(world);
    cache.valid = true;
  }
  switch (currentSearch) {
    case SegmentSearch::exhaustive: cache.useGrid = false; break;
    case SegmentSearch::indexed: cache.useGrid = cache.index.hasGrid(); break;
    case SegmentSearch::automatic:
      cache.useGrid = cache.index.hasGrid() && cache.index.prepared().size() >= kMinSegmentsForGrid;
      break;
  }
  return cache;
}

SegmentSearch setSegmentSearch(SegmentSearch search) {
  return std::exchange(currentSearch, search);
}

SegmentSearch segmentSearch() { return currentSearch; }

}  // namespace detail

void buildWallSegments(const SimWorld& world, std::vector<WorldElement>& out) {
  out.clear();
  for (const WorldElement& e : world.elements) {
    if (e.kind != kWall) continue;
    const float t = std::max(e.thickness, 0.0f);
    if (t < 0.01f) {
      out.push_back(wallSegment(e.x1, e.y1, e.x2, e.y2));
      continue;
    }
    const float dx = e.x2 - e.x1;
    const float dy = e.y2 - e.y1;
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length <= kEps) {
      out.push_back(wallSegment(e.x1, e.y1, e.x2, e.y2));
      continue;
    }
    const float wx = -dy / length * t / 2.0f;
    const float wy = dx / length * t / 2.0f;
    const float ax = e.x1 + wx, ay = e.y1 + wy;
    const float bx = e.x2 + wx, by = e.y2 + wy;
    const float ex = e.x2 - wx, ey = e.y2 - wy;
    const float fx = e.x1 - wx, fy = e.y1 - wy;
    out.push_back(wallSegment(ax, ay, bx, by));
    out.push_back(wallSegment(bx, by, ex, ey));
    out.push_back(wallSegment(ex, ey, fx, fy));
    out.push_back(wallSegment(fx, fy, ax, ay));
  }
  const float w = world.width;
  const float h = world.height;
  if (w > 0.0f && h > 0.0f) {
    out.push_back(wallSegment(0.0f, 0.0f, w, 0.0f));
    out.push_back(wallSegment(w, 0.0f, w, h));
    out.push_back(wallSegment(w, h, 0.0f, h));
    out.push_back(wallSegment(0.0f, h, 0.0f, 0.0f));
  }
}

std::vector<WorldElement> buildWallSegments(const SimWorld& world) {
  std::vector<WorldElement> out;
  buildWallSegments(world, out);
  return out;
}

WorldElements::WorldElements(std::initializer_list<WorldElement> elements) : items(elements) {
  touch();
}

WorldElements::WorldElements(std::vector<WorldElement> elements) : items(std::move(elements)) {
  touch();
}

void WorldElements::push_back(const WorldElement& element) {
  items.push_back(element);
  touch();
}

void WorldElements::set(std::size_t index, const WorldElement& element) {
  items.at(index) = element;
  touch();
}

void WorldElements::clear() {
  items.clear();
  touch();
}

void WorldElements::touch() {
  revisionNumber = lastRevision.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace libtern::hal::sim
