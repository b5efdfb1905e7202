#pragma once

// The per-segment tests that the exhaustive searches and the grid of WallIndex share, so that
// both compute every result with the same operations in the same order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "SimulationHelpers.hpp"
#include "WallIndex.hpp"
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
  return PreparedSegment{s.x1, s.y1, s.x2, s.y2, dx / length, dy / length, length};
}

/// A box axis or the segment's direction replaces the segment's normal as the push-out axis
/// only when it is shallower by more than this, centimetres, plus a millionth of the footprint
/// centre's coordinates for their rounding. Head-on, a box axis and the normal are equally deep
/// but for rounding, and the normal must win there so that a face contact resolves as it always
/// has. The same margin keeps a box axis from separating a face contact by rounding alone.
inline constexpr float kAxisPreference = 1e-4f;
inline constexpr float kAxisPreferenceRelative = 1e-6f;

/// The margin above for a footprint centred at (x, y), centimetres: many times the rounding of
/// the positions and depths computed there.
inline float axisTolerance(float x, float y) {
  return kAxisPreference + kAxisPreferenceRelative * (std::fabs(x) + std::fabs(y));
}

/// How the footprint overlaps one segment: the axis to push it out along and how far.
struct SegmentOverlap {
  float nx = 0.0f, ny = 0.0f;  ///< unit push-out normal, towards the footprint
  float depth = 0.0f;          ///< penetration along it, centimetres
  float px = 0.0f, py = 0.0f;  ///< the point of the segment reaching deepest along -normal
  bool face = true;            ///< whether the normal is the segment's own
};

/// The penetration of the box along the unit axis a for a segment whose ends project to a1 and
/// a2 relative to the box centre, the box reaching `reach` either way along a: the shallower of
/// the two ways out (negative when the projections are apart), with its normal and the segment
/// end that way.
inline SegmentOverlap alongAxis(float ax, float ay, float a1, float a2, float reach,
                                const PreparedSegment& s) {
  // Pushing the box along +a clears the segment end with the larger projection, along -a the
  // one with the smaller.
  const float plus = std::max(a1, a2) + reach;
  const float minus = reach - std::min(a1, a2);
  const bool alongPlus = plus <= minus;
  const bool firstEnd = alongPlus ? a1 >= a2 : a1 <= a2;
  SegmentOverlap o;
  o.depth = alongPlus ? plus : minus;
  o.nx = alongPlus ? ax : -ax;
  o.ny = alongPlus ? ay : -ay;
  o.px = firstEnd ? s.x1 : s.x2;
  o.py = firstEnd ? s.y1 : s.y2;
  o.face = false;
  return o;
}

/// Separating-axis test of `box` against one prepared segment on all four axes: the segment's
/// direction t and normal e = (-t.y, t.x) first, then the box's u and v. On overlap yields the
/// axis to push the box out along, the depth along it and the point to push out from.
///
/// The axis is the one of least penetration; the segment's normal gives way to another only
/// when that is shallower by more than the rounding margin (`axisTolerance`). For a pass that
/// moved the box by (dx, dy) (`moving`), only the axes along which that movement can have made
/// the whole penetration compete, when there are any: those along which the box was apart
/// before the pass. Pushing out along another would move the box sideways by more than the pass
/// brought it in, further than it was driven.
inline bool overlap(const FootprintBox& box, const PreparedSegment& s, SegmentOverlap& out,
                    bool moving = false, float dx = 0.0f, float dy = 0.0f) {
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

  // The box's own axes: a segment that passes beside the box, off its corner, overlaps it on
  // the segment's axes but is apart on one of these.
  const float tolerance = axisTolerance(box.ctrX, box.ctrY);
  const float ex2 = s.x2 - box.ctrX;
  const float ey2 = s.y2 - box.ctrY;
  const float u1 = -(cx * box.ux + cy * box.uy);
  const float u2 = ex2 * box.ux + ey2 * box.uy;
  const float v1 = -(cx * box.vx + cy * box.vy);
  const float v2 = ex2 * box.vx + ey2 * box.vy;
  const SegmentOverlap alongU = alongAxis(box.ux, box.uy, u1, u2, box.hu, s);
  const SegmentOverlap alongV = alongAxis(box.vx, box.vy, v1, v2, box.hv, s);
  if (!(alongU.depth > -tolerance) || !(alongV.depth > -tolerance)) return false;
  // Along the segment's direction its ends lie at -l and length - l from the box centre.
  const SegmentOverlap alongT = alongAxis(s.tx, s.ty, -l, s.length - l, rt, s);

  SegmentOverlap normal;
  normal.nx = sd >= 0.0f ? ex : -ex;
  normal.ny = sd >= 0.0f ? ey : -ey;
  normal.depth = rn - std::fabs(sd);
  normal.px = s.x1;
  normal.py = s.y1;
  normal.face = true;

  const auto madeByThePass = [&](const SegmentOverlap& o) {
    return moving && o.depth <= -(dx * o.nx + dy * o.ny) + tolerance;
  };
  const bool any = madeByThePass(normal) || madeByThePass(alongU) || madeByThePass(alongV) ||
                   madeByThePass(alongT);
  const auto competes = [&](const SegmentOverlap& o) { return !any || madeByThePass(o); };
  // The normal first, then the shallowest other axis if clearly shallower.
  const SegmentOverlap* other = nullptr;
  for (const SegmentOverlap* o : {&alongU, &alongV, &alongT}) {
    if (competes(*o) && (other == nullptr || o->depth < other->depth)) other = o;
  }
  if (!competes(normal)) {
    out = *other;
  } else if (other != nullptr && other->depth < normal.depth - tolerance) {
    out = *other;
  } else {
    out = normal;
  }
  return true;
}

/// Tests prepared segment `index` for the contact search of a pass moving by (dx, dy): a
/// contact counts when the pass drives into it, and replaces `best` only when strictly deeper,
/// so the first of equally deep contacts in list order is kept.
inline void keepDeepestContact(const FootprintBox& box, const PreparedSegment& s, int index,
                               float dx, float dy, PassContact& best) {
  SegmentOverlap o;
  if (!overlap(box, s, o, true, dx, dy)) return;
  if (!(dx * o.nx + dy * o.ny < -kEps)) return;
  if (best.index < 0 || o.depth > best.depth) {
    best.index = index;
    best.normalX = o.nx;
    best.normalY = o.ny;
    best.depth = o.depth;
    best.pointX = o.px;
    best.pointY = o.py;
    best.face = o.face;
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
