#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "SegmentTests.hpp"
#include "WallIndex.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {
namespace {

// A grid is built only over coordinates up to this magnitude, where float rounding stays far
// below any cell; queries from farther away test every segment.
constexpr float kMaxGridCoordinate = 1e7f;
// Every box is widened by this much plus a share of the magnitude of its coordinates: many
// times the rounding of the positions that the searches compute, so a cell list never misses
// a segment that the exhaustive search would accept.
constexpr float kMarginAbsolute = 0.01f;
constexpr float kMarginRelative = 1e-5f;
// About one cell per segment keeps a few segments per cell and a query to a few cells.
constexpr float kCellsPerSegment = 1.0f;
constexpr float kMaxCellsPerAxis = 4096.0f;

bool withinGrid(float value) { return std::fabs(value) <= kMaxGridCoordinate; }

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
  buildGrid();
}

void WallIndex::buildGrid() {
  gridBuilt = false;
  cellStart.clear();
  cellItems.clear();
  if (walls.empty()) return;
  float lowX = std::numeric_limits<float>::max();
  float lowY = lowX;
  float highX = -lowX;
  float highY = -lowX;
  for (const WorldElement& s : walls) {
    if (!withinGrid(s.x1) || !withinGrid(s.y1) || !withinGrid(s.x2) || !withinGrid(s.y2)) return;
    lowX = std::min({lowX, s.x1, s.x2});
    lowY = std::min({lowY, s.y1, s.y2});
    highX = std::max({highX, s.x1, s.x2});
    highY = std::max({highY, s.y1, s.y2});
  }
  margin = kMarginAbsolute + kMarginRelative * std::max({std::fabs(lowX), std::fabs(lowY),
                                                         std::fabs(highX), std::fabs(highY)});
  const float width = std::max(highX - lowX, 1.0f) + 2.0f * margin;
  const float height = std::max(highY - lowY, 1.0f) + 2.0f * margin;
  cell = std::sqrt(width * height / (static_cast<float>(walls.size()) * kCellsPerSegment));
  cell = std::max({cell, width / kMaxCellsPerAxis, height / kMaxCellsPerAxis});
  originX = lowX - margin;
  originY = lowY - margin;
  columns = static_cast<int>(width / cell) + 1;
  rows = static_cast<int>(height / cell) + 1;
  fillCells();
  seenIn.assign(walls.size(), 0);
  query = 0;
  gridBuilt = true;
}

void WallIndex::fillCells() {
  // Each segment goes into the cells of the boxes around its pieces of at most one cell's
  // length, so a long diagonal wall claims the cells along it rather than all of its box.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cell, segment)
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const WorldElement& s = walls[i];
    const float dx = s.x2 - s.x1;
    const float dy = s.y2 - s.y1;
    const int pieces =
        std::max(1, static_cast<int>(std::ceil(std::sqrt(dx * dx + dy * dy) / cell)));
    for (int p = 0; p < pieces; ++p) {
      const float from = static_cast<float>(p) / static_cast<float>(pieces);
      const float to = static_cast<float>(p + 1) / static_cast<float>(pieces);
      const float ax = s.x1 + dx * from, ay = s.y1 + dy * from;
      const float bx = s.x1 + dx * to, by = s.y1 + dy * to;
      const CellRange r = cellsOf(std::min(ax, bx) - margin, std::min(ay, by) - margin,
                                  std::max(ax, bx) + margin, std::max(ay, by) + margin);
      for (int row = r.row0; row <= r.row1; ++row) {
        for (int col = r.col0; col <= r.col1; ++col) {
          entries.emplace_back(static_cast<std::uint32_t>(row * columns + col),
                               static_cast<std::uint32_t>(i));
        }
      }
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  cellStart.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) + 1, 0);
  for (const auto& entry : entries) ++cellStart[entry.first + 1];
  for (std::size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
  cellItems.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) cellItems[k] = entries[k].second;
}

WallIndex::CellRange WallIndex::cellsOf(float x0, float y0, float x1, float y1) const {
  const auto index = [this](float coordinate, float origin, int count) {
    const float c = std::clamp((coordinate - origin) / cell, 0.0f, static_cast<float>(count - 1));
    return static_cast<int>(c);
  };
  return {index(x0, originX, columns), index(y0, originY, rows), index(x1, originX, columns),
          index(y1, originY, rows)};
}

void WallIndex::newQuery() const {
  if (++query == 0) {
    std::fill(seenIn.begin(), seenIn.end(), 0);
    query = 1;
  }
}

template <typename Each>
void WallIndex::forEachNew(const CellRange& r, Each&& each) const {
  for (int row = r.row0; row <= r.row1; ++row) {
    const std::size_t base = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns);
    const std::uint32_t end = cellStart[base + static_cast<std::size_t>(r.col1) + 1];
    for (std::uint32_t k = cellStart[base + static_cast<std::size_t>(r.col0)]; k < end; ++k) {
      const std::uint32_t i = cellItems[k];
      if (seenIn[i] == query) continue;
      seenIn[i] = query;
      each(i);
    }
  }
}

PassContact WallIndex::findPassContact(const FootprintBox& box, float dx, float dy) const {
  // A segment that the contact test accepts has a point within hu + hv of the footprint's
  // centre (the projections on its direction and normal are at most that together).
  const float reach = std::fabs(box.hu) + std::fabs(box.hv);
  if (!gridBuilt || !withinGrid(box.ctrX) || !withinGrid(box.ctrY) || !withinGrid(reach)) {
    return detail::findPassContact(box, preparedWalls.data(), preparedWalls.size(), dx, dy);
  }
  const float m =
      margin + kMarginRelative * (std::fabs(box.ctrX) + std::fabs(box.ctrY) + reach) + reach;
  newQuery();
  candidates.clear();
  forEachNew(cellsOf(box.ctrX - m, box.ctrY - m, box.ctrX + m, box.ctrY + m),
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
  if (!gridBuilt || !withinGrid(ox) || !withinGrid(oy) || !(range >= 0.0f) || !withinGrid(range) ||
      !std::isfinite(cs) || !std::isfinite(sn)) {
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
  clip(ox, cs, originX, originX + cell * static_cast<float>(columns));
  clip(oy, sn, originY, originY + cell * static_cast<float>(rows));
  if (enter > leave) return best;

  // Walks the stretch a cell's length at a time, testing the segments in the cells around each
  // piece; once the nearest hit lies within the pieces walked, no later one can be nearer.
  newQuery();
  const double m = margin + kMarginRelative * (std::fabs(ox) + std::fabs(oy) + range);
  for (double from = enter; from <= leave; from += cell) {
    const double to = std::min(from + static_cast<double>(cell), leave);
    const double ax = ox + cs * from, ay = oy + sn * from;
    const double bx = ox + cs * to, by = oy + sn * to;
    const CellRange r =
        cellsOf(static_cast<float>(std::min(ax, bx) - m), static_cast<float>(std::min(ay, by) - m),
                static_cast<float>(std::max(ax, bx) + m), static_cast<float>(std::max(ay, by) + m));
    forEachNew(r, [&](std::uint32_t i) { shortenRay(walls[i], ox, oy, cs, sn, best); });
    if (static_cast<double>(best) <= to) break;
  }
  return best;
}

}  // namespace libtern::hal::sim::detail
