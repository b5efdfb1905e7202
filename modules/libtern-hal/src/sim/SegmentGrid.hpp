#pragma once

// The uniform grid that the wall index and the floor-mark index lay over their segments: each
// segment is listed in every cell that a piece of it (no longer than a cell), widened by its
// radius and a margin, overlaps. The margin covers the rounding of the positions the queries
// compute, so a query that visits the cells around its reach finds every segment that its
// exhaustive counterpart could accept.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

/// Coordinates up to this magnitude get a grid; float rounding there stays far below any cell.
inline constexpr float kGridMaxCoordinate = 1e7f;
/// Share of the magnitude of a query's coordinates by which it widens its reach, on top of the
/// grid's margin.
inline constexpr float kGridMarginRelative = 1e-5f;

/// Whether `value` lies within the range a grid covers (false for NaN and infinities).
inline bool withinGrid(float value) { return std::fabs(value) <= kGridMaxCoordinate; }

/// A grid over segments, with scratch state so that a query visits each segment once: one grid
/// serves one thread at a time.
class SegmentGrid {
 public:
  /// How the grid lies over the plane.
  struct Layout {
    float originX = 0.0f, originY = 0.0f;  ///< lower corner of cell (0, 0), centimetres
    float cell = 1.0f;                     ///< cell side, centimetres
    float margin = 0.0f;                   ///< widening of every box, centimetres
    int columns = 0, rows = 0;
  };
  /// Cells from (col0, row0) to (col1, row1), both included.
  struct CellRange {
    int col0 = 0, row0 = 0, col1 = -1, row1 = -1;
  };
  /// Half the width of a segment on each side of its centre line, centimetres.
  using RadiusOf = float (*)(const WorldElement&);

  /// Lays the grid over `items`, each widened by `radiusOf`, with about `cellsPerItem` cells
  /// per item and at most `maxCellsPerAxis` along either axis. Leaves no grid when there are
  /// fewer than `minItems` items, or any coordinate or radius is not `withinGrid`.
  void build(const std::vector<WorldElement>& items, RadiusOf radiusOf, std::size_t minItems,
             float cellsPerItem, float maxCellsPerAxis);

  /// Whether the last `build` laid a grid.
  bool built() const { return gridBuilt; }
  const Layout& layout() const { return grid; }

  /// Cells overlapping the box from (x0, y0) to (x1, y1), clamped to the grid.
  CellRange cellsOf(float x0, float y0, float x1, float y1) const;

  /// Calls `each(i)` with the items listed in the cells of `r`, row by row, until it returns
  /// true; an item listed in two cells comes twice. Returns whether `each` stopped the walk.
  template <typename Each>
  bool anyListed(const CellRange& r, Each&& each) const {
    for (int row = r.row0; row <= r.row1; ++row) {
      const std::size_t base =
          static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.columns);
      const std::uint32_t end = cellStart[base + static_cast<std::size_t>(r.col1) + 1];
      for (std::uint32_t k = cellStart[base + static_cast<std::size_t>(r.col0)]; k < end; ++k) {
        if (each(cellItems[k])) return true;
      }
    }
    return false;
  }

  /// Starts a query: no item counts as seen.
  void newQuery() const;
  /// Calls `each(i)` with every item listed in the cells of `r` not yet seen by this query.
  template <typename Each>
  void forEachNew(const CellRange& r, Each&& each) const {
    anyListed(r, [&](std::uint32_t i) {
      if (seenIn[i] != query) {
        seenIn[i] = query;
        each(i);
      }
      return false;
    });
  }

 private:
  bool gridBuilt = false;
  Layout grid;
  std::vector<std::uint32_t> cellStart;  ///< items of cell c: cellItems[cellStart[c]..[c+1])
  std::vector<std::uint32_t> cellItems;  ///< item indices, ascending within a cell

  mutable std::vector<std::uint32_t> seenIn;  ///< per item: the query that last saw it
  mutable std::uint32_t query = 0;
};

}  // namespace libtern::hal::sim::detail
