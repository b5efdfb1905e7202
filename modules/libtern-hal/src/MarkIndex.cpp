#include "MarkIndex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace libtern::hal::sim::detail {
namespace {

// Below this many marks testing each costs less than asking a grid.
constexpr std::size_t kMinMarksForGrid = 16;
// A grid is built only over coordinates up to this magnitude, where float rounding stays far
// below any cell; queries from farther away test every mark.
constexpr float kMaxGridCoordinate = 1e7f;
// Every box is widened by this much plus a share of the magnitude of its coordinates: many
// times the rounding of the distances the tests compute, so a cell never misses a mark that
// the exhaustive search would find.
constexpr float kMarginAbsolute = 0.01f;
constexpr float kMarginRelative = 1e-5f;
constexpr float kMaxCellsPerAxis = 2048.0f;
// About a quarter of a mark per cell: a point's cell then lists a mark or two.
constexpr float kCellsPerMark = 4.0f;

bool withinGrid(float value) { return std::fabs(value) <= kMaxGridCoordinate; }

}  // namespace

void MarkIndex::build(const SimWorld& world) {
  items.clear();
  for (const WorldElement& e : world.elements) {
    if (e.kind == kFloorMark) items.push_back(e);
  }
  gridBuilt = false;
  cellStart.clear();
  cellItems.clear();
  if (items.size() < kMinMarksForGrid) return;

  float lowX = std::numeric_limits<float>::max();
  float lowY = lowX;
  float highX = -lowX;
  float highY = -lowX;
  float widest = 0.0f;
  for (const WorldElement& e : items) {
    const float r = markRadius(e);
    if (!withinGrid(e.x1) || !withinGrid(e.y1) || !withinGrid(e.x2) || !withinGrid(e.y2) ||
        !withinGrid(r)) {
      return;
    }
    lowX = std::min({lowX, e.x1 - r, e.x2 - r});
    lowY = std::min({lowY, e.y1 - r, e.y2 - r});
    highX = std::max({highX, e.x1 + r, e.x2 + r});
    highY = std::max({highY, e.y1 + r, e.y2 + r});
    widest = std::max(widest, r);
  }
  margin = kMarginAbsolute + kMarginRelative * std::max({std::fabs(lowX), std::fabs(lowY),
                                                         std::fabs(highX), std::fabs(highY)});
  const float width = std::max(highX - lowX, 1.0f) + 2.0f * margin;
  const float height = std::max(highY - lowY, 1.0f) + 2.0f * margin;
  // Cells no narrower than the widest mark.
  cell = std::sqrt(width * height / (static_cast<float>(items.size()) * kCellsPerMark));
  cell = std::max({cell, widest, width / kMaxCellsPerAxis, height / kMaxCellsPerAxis});
  originX = lowX - margin;
  originY = lowY - margin;
  columns = static_cast<int>(width / cell) + 1;
  rows = static_cast<int>(height / cell) + 1;

  // Each mark goes into the cells of the boxes around its pieces of at most one cell's length,
  // widened by its radius, so a long diagonal mark claims the cells along it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cell, mark)
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorldElement& e = items[i];
    const float dx = e.x2 - e.x1;
    const float dy = e.y2 - e.y1;
    const float widen = markRadius(e) + margin;
    const int pieces =
        std::max(1, static_cast<int>(std::ceil(std::sqrt(dx * dx + dy * dy) / cell)));
    for (int p = 0; p < pieces; ++p) {
      const float from = static_cast<float>(p) / static_cast<float>(pieces);
      const float to = static_cast<float>(p + 1) / static_cast<float>(pieces);
      const float ax = e.x1 + dx * from, ay = e.y1 + dy * from;
      const float bx = e.x1 + dx * to, by = e.y1 + dy * to;
      const CellRange r = cellsOf(std::min(ax, bx) - widen, std::min(ay, by) - widen,
                                  std::max(ax, bx) + widen, std::max(ay, by) + widen);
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
  bounds.clear();
  for (const WorldElement& e : items) {
    const float widen = markRadius(e) + margin;
    bounds.push_back({std::min(e.x1, e.x2) - widen, std::min(e.y1, e.y2) - widen,
                      std::max(e.x1, e.x2) + widen, std::max(e.y1, e.y2) + widen});
  }
  cellStart.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) + 1, 0);
  for (const auto& entry : entries) ++cellStart[entry.first + 1];
  for (std::size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
  cellItems.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) cellItems[k] = entries[k].second;
  seenIn.assign(items.size(), 0);
  query = 0;
  gridBuilt = true;
}

MarkIndex::CellRange MarkIndex::cellsOf(float x0, float y0, float x1, float y1) const {
  const auto index = [this](float coordinate, float origin, int count) {
    const float c = std::clamp((coordinate - origin) / cell, 0.0f, static_cast<float>(count - 1));
    return static_cast<int>(c);
  };
  return {index(x0, originX, columns), index(y0, originY, rows), index(x1, originX, columns),
          index(y1, originY, rows)};
}

const std::vector<std::uint32_t>& MarkIndex::near(float px, float py, float reach) const {
  candidates.clear();
  const float m = margin + kMarginRelative * (std::fabs(px) + std::fabs(py)) + reach;
  const CellRange r = cellsOf(px - m, py - m, px + m, py + m);
  if (r.col0 == r.col1 && r.row0 == r.row1) {
    // One cell lists each of its marks once, in list order already.
    const std::size_t c = static_cast<std::size_t>(r.row0) * static_cast<std::size_t>(columns) +
                          static_cast<std::size_t>(r.col0);
    candidates.assign(cellItems.begin() + cellStart[c], cellItems.begin() + cellStart[c + 1]);
    return candidates;
  }
  if (++query == 0) {
    std::fill(seenIn.begin(), seenIn.end(), 0);
    query = 1;
  }
  for (int row = r.row0; row <= r.row1; ++row) {
    const std::size_t base = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns);
    const std::uint32_t end = cellStart[base + static_cast<std::size_t>(r.col1) + 1];
    for (std::uint32_t k = cellStart[base + static_cast<std::size_t>(r.col0)]; k < end; ++k) {
      const std::uint32_t i = cellItems[k];
      if (seenIn[i] == query) continue;
      seenIn[i] = query;
      candidates.push_back(i);
    }
  }
  // In list order, so that of equal shares the same mark wins as in the full search.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

bool MarkIndex::onMark(float px, float py, bool useGrid) const {
  if (!useGrid || !gridBuilt || !withinGrid(px) || !withinGrid(py)) {
    return std::any_of(items.begin(), items.end(),
                       [px, py](const WorldElement& e) { return coversPoint(e, px, py); });
  }
  // Any covering mark will do, so the cells are read as they are, a mark listed in two of them
  // perhaps tested twice.
  const float m = margin + kMarginRelative * (std::fabs(px) + std::fabs(py));
  const CellRange r = cellsOf(px - m, py - m, px + m, py + m);
  for (int row = r.row0; row <= r.row1; ++row) {
    const std::size_t base = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns);
    const std::uint32_t end = cellStart[base + static_cast<std::size_t>(r.col1) + 1];
    for (std::uint32_t k = cellStart[base + static_cast<std::size_t>(r.col0)]; k < end; ++k) {
      const std::uint32_t i = cellItems[k];
      if (!bounds[i].beside(px, py, 0.0f) && coversPoint(items[i], px, py)) return true;
    }
  }
  return false;
}

float MarkIndex::spotReflectance(float floor, float px, float py, float radius,
                                 bool useGrid) const {
  SpotBlend blend(floor);
  // A spot of NaN radius is tested against every mark, as the full search does.
  if (!useGrid || !gridBuilt || !withinGrid(px) || !withinGrid(py) || !(radius <= 1e6f)) {
    for (const WorldElement& e : items) {
      if (blend.add(e, px, py, radius)) break;
    }
  } else {
    // Widened for the rounding of the squared distances a large spot is compared with.
    const float reach = std::max(radius, 0.0f) * (1.0f + kMarginRelative);
    for (const std::uint32_t i : near(px, py, reach)) {
      if (bounds[i].beside(px, py, reach)) continue;  // adds nothing to the blend
      if (blend.add(items[i], px, py, radius)) break;
    }
  }
  return blend.reflectance(floor);
}

}  // namespace libtern::hal::sim::detail
