#pragma once

// The per-segment tests that the exhaustive searches and the grid of WallIndex share, so that
// both compute every result with the same operations in the same order.

#include <cmath>
#include <cstdint>
#include <optional>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

/// Tolerance of the simulator's geometry: lengths, distances and angles at or below it count
/// as zero.
inline constexpr float kEps = 1e-6f;

/// `segment` with its unit direction, or nothing when it is too short to touch anything.
inline std::optional<PreparedSegment> prepare(const WorldElement& s) {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (!(length > kEps)) return std::nullopt;
  return PreparedSegment{s.x1, s.y1, dx / length, dy / length, length};
}

/// Separating-axis test of `box` against one prepared segment, on the segment's direction t and
/// its normal e = (-t.y, t.x). On overlap yields the unit normal towards the box centre and the
/// penetration depth along it.
inline bool overlap(const FootprintBox& box, const PreparedSegment& s, float& nx, float& ny,
                    float& depth) {
  const float cx = box.ctrX - s.x1;
  const float cy = box.ctrY - s.y1;
  // With v = u turned a quarter turn, e.v equals t.u and e.u equals -t.v bit for bit, so the
  // two projections serve both axes.
  const float tu = s.tx * box.ux + s.ty * box.uy;
  const float tv = s.tx * box.vx + s.ty * box.vy;
  const float l = cx * s.tx + cy * s.ty;
  const float rt = std::fabs(tv) * box.hv + std::fabs(tu) * box.hu;
  if (l + rt < 0.0f || l - rt > s.length) return false;
  const float ex = -s.ty;
  const float ey = s.tx;
  const float rn = std::fabs(tu) * box.hv + std::fabs(tv) * box.hu;
  const float sd = cx * ex + cy * ey;
  if (!(rn - kEps > std::fabs(sd))) return false;
  nx = sd >= 0.0f ? ex : -ex;
  ny = sd >= 0.0f ? ey : -ey;
  depth = rn - std::fabs(sd);
  return true;
}

/// Tests prepared segment `index` for the contact search of a pass moving by (dx, dy): a
/// contact counts when the pass drives into it, and replaces `best` only when strictly deeper,
/// so the first of equally deep contacts in list order is kept.
inline void keepDeepestContact(const FootprintBox& box, const PreparedSegment& s, int index,
                               float dx, float dy, PassContact& best) {
  float nx, ny, depth;
  if (!overlap(box, s, nx, ny, depth)) return;
  if (!(dx * nx + dy * ny < -kEps)) return;
  if (best.index < 0 || depth > best.depth) {
    best.index = index;
    best.normalX = nx;
    best.normalY = ny;
    best.depth = depth;
  }
}

/// Shortens `best` to where the ray from (ox, oy) with direction (cs, sn) meets segment `s`, if
/// it meets it within `best`. Parallel segments are not seen; a hit exactly at an end point is.
inline void shortenRay(const WorldElement& s, float ox, float oy, float cs, float sn, float& best) {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float den = dy * cs - dx * sn;
  if (std::fabs(den) < kEps) return;
  const float ax = s.x1 - ox;
  const float ay = s.y1 - oy;
  const float t = (ax * dy - ay * dx) / den;
  if (t < 0.0f || t > best) return;
  const float u = (ax * sn - ay * cs) / den;
  if (u < 0.0f || u > 1.0f) return;
  best = t;
}

}  // namespace libtern::hal::sim::detail
