#pragma once

// The wall segments prepared for the contact search, the search itself, and the grid over the
// segments that lets a sweep pass or a ray cast test only the segments near it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SegmentGrid.hpp"
#include "SimulationHelpers.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

/// A wall segment of non-zero length with its unit direction precomputed for the contact test.
struct PreparedSegment {
  float x1 = 0.0f, y1 = 0.0f;  ///< start point, centimetres
  float x2 = 0.0f, y2 = 0.0f;  ///< end point, centimetres
  float tx = 1.0f, ty = 0.0f;  ///< unit direction, start to end
  float length = 0.0f;         ///< centimetres
};

/// The deepest contact that a sweep pass moving by (dx, dy) drives into.
struct PassContact {
  int index = -1;                        ///< into the prepared list; -1 when the pass is free
  float normalX = 0.0f, normalY = 0.0f;  ///< unit push-out normal, towards the footprint
  float depth = 0.0f;                    ///< penetration along the normal, centimetres
  /// The point of the segment the push-out is measured from: its end reaching deepest into the
  /// footprint (for the segment's own normal any point does; the start is taken).
  float pointX = 0.0f, pointY = 0.0f;
  bool face = true;  ///< whether the normal is the segment's own rather than a box or end axis
};

/// Prepares the segments of non-zero length (zero-length segments never touch anything).
void prepareSegments(const std::vector<WorldElement>& segments, std::vector<PreparedSegment>& out);

/// The contact search of one sweep pass: tests `box` against all `count` segments in order and
/// keeps the deepest contact that the movement (dx, dy) drives into.
PassContact findPassContact(const FootprintBox& box, const PreparedSegment* segments,
                            std::size_t count, float dx, float dy);

/// The wall segments of a world with a uniform grid over them, so that a query tests only the
/// segments near the footprint or along the ray instead of all of them. Every segment is listed
/// in each cell that a piece of it (no longer than a cell) overlaps, widened by a margin that
/// covers the rounding of the positions the queries compute; a query visits the cells that can
/// hold a segment its exhaustive counterpart could accept, and tests those in list order, so it
/// returns what the exhaustive search returns. Worlds with non-finite or huge coordinates get
/// no grid, and their queries test every segment.
///
/// Queries keep scratch state: one index serves one thread at a time.
class WallIndex {
 public:
  /// Derives the segments of `world` and builds the grid over them.
  void build(const SimWorld& world);

  const std::vector<WorldElement>& segments() const { return walls; }
  const std::vector<PreparedSegment>& prepared() const { return preparedWalls; }
  /// Whether the world got a grid.
  bool hasGrid() const { return grid.built(); }

  /// `findPassContact` over all prepared segments, testing only those near the footprint.
  PassContact findPassContact(const FootprintBox& box, float dx, float dy) const;
  /// `castRay` over all segments, testing only those in the cells along the ray.
  float castRay(float ox, float oy, float angle, float range) const;

 private:
  std::vector<WorldElement> walls;
  std::vector<PreparedSegment> preparedWalls;
  std::vector<std::int32_t> preparedOf;  ///< entry of each segment in `preparedWalls`, or -1

  SegmentGrid grid;
  mutable std::vector<std::uint32_t> candidates;
};

}  // namespace libtern::hal::sim::detail
