#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "WallIndex.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {
namespace {

// About one cell per segment keeps a few segments per cell and a query to a few cells.
constexpr float kCellsPerSegment = 1.0f;
constexpr float kMaxCellsPerAxis = 4096.0f;

// Walls are listed along their centre lines: the queries add the reach of what they test.
float noRadius(const WorldElement&) { return 0.0f; }

}  // namespace

void WallIndex::build(const SimWorld& world) {
  buildWallSegments(world, walls);
  preparedWalls.clear();
  preparedOf.assign(walls.size(), -1);
  for (std::size_t i = 0; i < walls.size(); ++i) {
    if (const auto p = prepare(walls[i])) {
      preparedOf[i] = static_cast<std::int32_t>(preparedWalls.size());
      preparedWalls.push_back(*p);
    }
  }
  grid.build(walls, noRadius, 1, kCellsPerSegment, kMaxCellsPerAxis);
}

PassContact WallIndex::findPassContact(const FootprintBox& box, float dx, float dy) const {
  // A segment that the contact test accepts has a point within hu + hv of the footprint's
  // centre (the projections on its direction and normal are at most that together).
  const float reach = std::fabs(box.hu) + std::fabs(box.hv);
  if (!grid.built() || !withinGrid(box.ctrX) || !withinGrid(box.ctrY) || !withinGrid(reach)) {
    return detail::findPassContact(box, preparedWalls.data(), preparedWalls.size(), dx, dy);
  }
  const float m = grid.layout().margin +
                  kGridMarginRelative * (std::fabs(box.ctrX) + std::fabs(box.ctrY) + reach) + reach;
  grid.newQuery();
  candidates.clear();
  grid.forEachNew(grid.cellsOf(box.ctrX - m, box.ctrY - m, box.ctrX + m, box.ctrY + m),
                  [this](std::uint32_t i) {
                    if (preparedOf[i] >= 0)
                      candidates.push_back(static_cast<std::uint32_t>(preparedOf[i]));
                  });
  // In list order, so that of equally deep contacts the same one wins as in the full search.
  std::sort(candidates.begin(), candidates.end());
  PassContact best;
  for (const std::uint32_t i : candidates) {
    keepDeepestContact(box, preparedWalls[i], static_cast<int>(i), dx, dy, best);
  }
  return best;
}

float WallIndex::castRay(float ox, float oy, float angle, float range) const {
  const float cs = std::cos(angle);
  const float sn = std::sin(angle);
  float best = range;
  if (!grid.built() || !withinGrid(ox) || !withinGrid(oy) || !(range >= 0.0f) ||
      !withinGrid(range) || !std::isfinite(cs) || !std::isfinite(sn)) {
    for (const WorldElement& s : walls) shortenRay(s, ox, oy, cs, sn, best);
    return best;
  }
  // The stretch of the ray within the grid's rectangle, which holds every segment with room
  // to spare: beyond it nothing can be hit.
  double enter = 0.0;
  double leave = range;
  const auto clip = [&enter, &leave](double origin, double direction, double low, double high) {
    if (direction == 0.0) {
      if (origin < low || origin > high) leave = -1.0;
      return;
    }
    const double a = (low - origin) / direction;
    const double b = (high - origin) / direction;
    enter = std::max(enter, std::min(a, b));
    leave = std::min(leave, std::max(a, b));
  };
  const SegmentGrid::Layout& g = grid.layout();
  clip(ox, cs, g.originX, g.originX + g.cell * static_cast<float>(g.columns));
  clip(oy, sn, g.originY, g.originY + g.cell * static_cast<float>(g.rows));
  if (enter > leave) return best;

  // Walks the stretch a cell's length at a time, testing the segments in the cells around each
  // piece; once the nearest hit lies within the pieces walked, no later one can be nearer.
  grid.newQuery();
  const double m = g.margin + kGridMarginRelative * (std::fabs(ox) + std::fabs(oy) + range);
  for (double from = enter; from <= leave; from += g.cell) {
    const double to = std::min(from + static_cast<double>(g.cell), leave);
    const double ax = ox + cs * from, ay = oy + sn * from;
    const double bx = ox + cs * to, by = oy + sn * to;
    const SegmentGrid::CellRange r = grid.cellsOf(
        static_cast<float>(std::min(ax, bx) - m), static_cast<float>(std::min(ay, by) - m),
        static_cast<float>(std::max(ax, bx) + m), static_cast<float>(std::max(ay, by) + m));
    grid.forEachNew(r, [&](std::uint32_t i) { shortenRay(walls[i], ox, oy, cs, sn, best); });
    if (static_cast<double>(best) <= to) break;
  }
  return best;
}

}  // namespace libtern::hal::sim::detail
