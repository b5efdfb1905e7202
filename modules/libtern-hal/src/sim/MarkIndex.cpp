#include "MarkIndex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace libtern::hal::sim::detail {
namespace {

// Below this many marks testing each costs less than asking a grid.
constexpr std::size_t kMinMarksForGrid = 16;
// About a quarter of a mark per cell: a point's cell then lists a mark or two.
constexpr float kCellsPerMark = 4.0f;
constexpr float kMaxCellsPerAxis = 2048.0f;

}  // namespace

void MarkIndex::build(const SimWorld& world) {
  items.clear();
  for (const WorldElement& e : world.elements) {
    if (e.kind == kFloorMark) items.push_back(e);
  }
  // Each mark is listed in the cells its covered area overlaps.
  grid.build(items, markRadius, kMinMarksForGrid, kCellsPerMark, kMaxCellsPerAxis);
  bounds.clear();
  if (!grid.built()) return;
  const float margin = grid.layout().margin;
  for (const WorldElement& e : items) {
    const float widen = markRadius(e) + margin;
    bounds.push_back({std::min(e.x1, e.x2) - widen, std::min(e.y1, e.y2) - widen,
                      std::max(e.x1, e.x2) + widen, std::max(e.y1, e.y2) + widen});
  }
}

const std::vector<std::uint32_t>& MarkIndex::near(float px, float py, float reach) const {
  candidates.clear();
  const float m =
      grid.layout().margin + kGridMarginRelative * (std::fabs(px) + std::fabs(py)) + reach;
  const SegmentGrid::CellRange r = grid.cellsOf(px - m, py - m, px + m, py + m);
  if (r.col0 == r.col1 && r.row0 == r.row1) {
    // One cell lists each of its marks once, in list order already.
    grid.anyListed(r, [this](std::uint32_t i) {
      candidates.push_back(i);
      return false;
    });
    return candidates;
  }
  grid.newQuery();
  grid.forEachNew(r, [this](std::uint32_t i) { candidates.push_back(i); });
  // In list order, so that of equal shares the same mark wins as in the full search.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

bool MarkIndex::onMark(float px, float py, bool useGrid) const {
  if (!useGrid || !grid.built() || !withinGrid(px) || !withinGrid(py)) {
    return std::any_of(items.begin(), items.end(),
                       [px, py](const WorldElement& e) { return coversPoint(e, px, py); });
  }
  // Any covering mark will do, so the cells are read as they are, a mark listed in two of them
  // perhaps tested twice.
  const float m = grid.layout().margin + kGridMarginRelative * (std::fabs(px) + std::fabs(py));
  return grid.anyListed(grid.cellsOf(px - m, py - m, px + m, py + m), [&](std::uint32_t i) {
    return !bounds[i].beside(px, py, 0.0f) && coversPoint(items[i], px, py);
  });
}

float MarkIndex::spotReflectance(float floor, float px, float py, float radius,
                                 bool useGrid) const {
  SpotBlend blend(floor);
  // A spot of NaN radius is tested against every mark, as the full search does.
  if (!useGrid || !grid.built() || !withinGrid(px) || !withinGrid(py) || !(radius <= 1e6f)) {
    for (const WorldElement& e : items) {
      if (blend.add(e, px, py, radius)) break;
    }
  } else {
    // Widened for the rounding of the squared distances a large spot is compared with.
    const float reach = std::max(radius, 0.0f) * (1.0f + kGridMarginRelative);
    for (const std::uint32_t i : near(px, py, reach)) {
      if (bounds[i].beside(px, py, reach)) continue;  // adds nothing to the blend
      if (blend.add(items[i], px, py, radius)) break;
    }
  }
  return blend.reflectance(floor);
}

}  // namespace libtern::hal::sim::detail
