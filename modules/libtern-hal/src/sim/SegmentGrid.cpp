#include "SegmentGrid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace libtern::hal::sim::detail {
namespace {

// Every box is widened by this much plus a share of the magnitude of its coordinates: many
// times the rounding of the positions and distances the searches compute, so a cell list never
// misses a segment that the exhaustive search would accept.
constexpr float kMarginAbsolute = 0.01f;

}  // namespace

void SegmentGrid::build(const std::vector<WorldElement>& items, RadiusOf radiusOf,
                        std::size_t minItems, float cellsPerItem, float maxCellsPerAxis) {
  gridBuilt = false;
  cellStart.clear();
  cellItems.clear();
  if (items.empty() || items.size() < minItems) return;

  float lowX = std::numeric_limits<float>::max();
  float lowY = lowX;
  float highX = -lowX;
  float highY = -lowX;
  float widest = 0.0f;
  for (const WorldElement& e : items) {
    const float r = radiusOf(e);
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
  Layout& g = grid;
  g.margin = kMarginAbsolute + kGridMarginRelative * std::max({std::fabs(lowX), std::fabs(lowY),
                                                               std::fabs(highX), std::fabs(highY)});
  const float width = std::max(highX - lowX, 1.0f) + 2.0f * g.margin;
  const float height = std::max(highY - lowY, 1.0f) + 2.0f * g.margin;
  // Cells no narrower than the widest segment.
  g.cell = std::sqrt(width * height / (static_cast<float>(items.size()) * cellsPerItem));
  g.cell = std::max({g.cell, widest, width / maxCellsPerAxis, height / maxCellsPerAxis});
  g.originX = lowX - g.margin;
  g.originY = lowY - g.margin;
  g.columns = static_cast<int>(width / g.cell) + 1;
  g.rows = static_cast<int>(height / g.cell) + 1;

  // Each segment goes into the cells of the boxes around its pieces of at most one cell's
  // length, so a long diagonal segment claims the cells along it rather than all of its box.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cell, item)
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorldElement& e = items[i];
    const float dx = e.x2 - e.x1;
    const float dy = e.y2 - e.y1;
    const float widen = radiusOf(e) + g.margin;
    const int pieces =
        std::max(1, static_cast<int>(std::ceil(std::sqrt(dx * dx + dy * dy) / g.cell)));
    for (int p = 0; p < pieces; ++p) {
      const float from = static_cast<float>(p) / static_cast<float>(pieces);
      const float to = static_cast<float>(p + 1) / static_cast<float>(pieces);
      const float ax = e.x1 + dx * from, ay = e.y1 + dy * from;
      const float bx = e.x1 + dx * to, by = e.y1 + dy * to;
      const CellRange r = cellsOf(std::min(ax, bx) - widen, std::min(ay, by) - widen,
                                  std::max(ax, bx) + widen, std::max(ay, by) + widen);
      for (int row = r.row0; row <= r.row1; ++row) {
        for (int col = r.col0; col <= r.col1; ++col) {
          entries.emplace_back(static_cast<std::uint32_t>(row * g.columns + col),
                               static_cast<std::uint32_t>(i));
        }
      }
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  cellStart.assign(static_cast<std::size_t>(g.columns) * static_cast<std::size_t>(g.rows) + 1, 0);
  for (const auto& entry : entries) ++cellStart[entry.first + 1];
  for (std::size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
  cellItems.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) cellItems[k] = entries[k].second;
  seenIn.assign(items.size(), 0);
  query = 0;
  gridBuilt = true;
}

SegmentGrid::CellRange SegmentGrid::cellsOf(float x0, float y0, float x1, float y1) const {
  const auto index = [this](float coordinate, float origin, int count) {
    const float c =
        std::clamp((coordinate - origin) / grid.cell, 0.0f, static_cast<float>(count - 1));
    return static_cast<int>(c);
  };
  return {index(x0, grid.originX, grid.columns), index(y0, grid.originY, grid.rows),
          index(x1, grid.originX, grid.columns), index(y1, grid.originY, grid.rows)};
}

void SegmentGrid::newQuery() const {
  if (++query == 0) {
    std::fill(seenIn.begin(), seenIn.end(), 0);
    query = 1;
  }
}

}  // namespace libtern::hal::sim::detail
