#pragma once

// The floor marks of a world, kept apart from its walls, with a uniform grid over them: a floor
// or reflectance sample tests only the marks near its point instead of every world element.
// The per-mark tests are shared with the exhaustive searches, so both give the same results
// bit for bit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "SegmentGrid.hpp"
#include "SimulationHelpers.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

/// Squared distance (square centimetres) from (px, py) to the nearest point of the mark's centre
/// line.
inline float squaredDistanceToCentreLine(const WorldElement& e, float px, float py) {
  const float dx = e.x2 - e.x1;
  const float dy = e.y2 - e.y1;
  const float t = (px - e.x1) * dx + (py - e.y1) * dy;
  const float l2 = dx * dx + dy * dy;
  float nearX = e.x1;
  float nearY = e.y1;
  if (t >= l2) {
    nearX = e.x2;
    nearY = e.y2;
  } else if (t > 0.0f) {
    nearX = e.x1 + t / l2 * dx;
    nearY = e.y1 + t / l2 * dy;
  }
  const float ox = px - nearX;
  const float oy = py - nearY;
  return ox * ox + oy * oy;
}

/// Half the width a mark covers on each side of its centre line, centimetres.
inline float markRadius(const WorldElement& e) {
  return std::max(e.thickness * 0.5f, kMinMarkRadius);
}

/// Whether the point (px, py) lies on mark `e`.
inline bool coversPoint(const WorldElement& e, float px, float py) {
  return std::sqrt(squaredDistanceToCentreLine(e, px, py)) <= markRadius(e);
}

/// The spot of a reflectance sample being blended: the largest share of it one mark covers so
/// far, and that mark's reflectance.
struct SpotBlend {
  explicit SpotBlend(float floor) : markReflectance(floor) {}
  float covered = 0.0f;
  float markReflectance;  ///< the bare floor's until a mark covers some of the spot
  /// Takes mark `e` into account for the spot of `radius` at (px, py); returns true once a mark
  /// covers the whole spot (no later mark can change the blend).
  bool add(const WorldElement& e, float px, float py, float radius) {
    const float halfWidth = markRadius(e);
    const float reach = halfWidth + radius;
    const float d2 = squaredDistanceToCentreLine(e, px, py);
    if (d2 > reach * reach) return false;  // the spot lies wholly beside this mark
    const float d = std::sqrt(d2);
    // Pieces of one line meet at their ends, where each covers the spot as the whole line
    // would: the mark covering most of the spot stands for all of them.
    const float share = stripCoverage(d, halfWidth, radius);
    if (share > covered) {
      covered = share;
      markReflectance = e.reflectance;
      if (covered >= 1.0f) return true;
    }
    return false;
  }
  float reflectance(float floor) const {
    return floor * (1.0f - covered) + markReflectance * covered;
  }
};

class MarkIndex {
 public:
  /// Collects the floor marks of `world` in list order and builds the grid over them.
  void build(const SimWorld& world);

  const std::vector<WorldElement>& marks() const { return items; }
  /// Whether the marks got a grid (enough of them, all at finite coordinates within range).
  bool hasGrid() const { return grid.built(); }

  /// `isOnFloorMark` over the marks; `useGrid` asks the grid (when there is one).
  bool onMark(float px, float py, bool useGrid) const;
  /// `spotReflectance` over the marks, with `floor` the bare floor's reflectance.
  float spotReflectance(float floor, float px, float py, float radius, bool useGrid) const;

 private:
  /// The marks listed in the cells around (px, py) within `reach`, each once, in list order.
  const std::vector<std::uint32_t>& near(float px, float py, float reach) const;

  /// A box around each mark's covered area, widened by the margin: a point outside it is off
  /// the mark, and a spot farther from it than its radius lies wholly beside the mark.
  struct Bounds {
    float x0, y0, x1, y1;
    bool beside(float px, float py, float reach) const {
      return px < x0 - reach || px > x1 + reach || py < y0 - reach || py > y1 + reach;
    }
  };

  std::vector<WorldElement> items;
  std::vector<Bounds> bounds;
  SegmentGrid grid;
  mutable std::vector<std::uint32_t> candidates;
};

}  // namespace libtern::hal::sim::detail
