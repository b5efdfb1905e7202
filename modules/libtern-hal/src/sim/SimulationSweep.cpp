// Sweeps and contacts: angles and poses, the footprint placed at a pose, the contact test, and
// the pass-by-pass sweep of the footprint among the wall segments.
#include "libtern/hal/Simulation.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "Sweep.hpp"
#include "WallIndex.hpp"

namespace libtern::hal::sim {

using detail::kEps;
namespace {

// From 2^27 on, 2 pi is less than half the spacing of floats, so subtracting it leaves an angle
// as it was and the loops of wrapAngle would never end; beyond, angles are reduced by a
// remainder instead.
constexpr float kEndlessAngle = 134217728.0f;
// Below this the loops of wrapAngle run one turn at a time (a few turns at most); from here on
// every float spacing is a power of two at least 2^-19, to which 2 pi never rounds half-way.
constexpr float kBulkAngle = 16.0f;

// `while (a > kPi) a -= kTwoPi;` for a positive angle below kEndlessAngle, with the same result
// bit for bit but in a few dozen operations however large the angle. Within one binade
// [2^e, 2^(e+1)) the floats are the multiples of one spacing, so every subtraction whose exact
// result stays in the binade takes off the same amount, 2 pi rounded to a multiple of that
// spacing: all of those but the last are taken at once.
float subtractTurns(float a) {
  while (a > kPi) {
    if (a >= kBulkAngle) {
      int exponent = 0;
      std::frexp(a, &exponent);
      const double low = std::ldexp(1.0, exponent - 1);            // start of a's binade
      const double taken = static_cast<double>(a - (a - kTwoPi));  // exact: a and a - 2 pi
      const double room = static_cast<double>(a) - static_cast<double>(kTwoPi) - low;
      if (room > 0.0) {
        // Each of these subtractions starts at least 2 pi above the binade's start.
        const double turns = std::floor(room / taken) - 1.0;
        if (turns > 0.0) a = static_cast<float>(static_cast<double>(a) - turns * taken);
      }
    }
    a -= kTwoPi;
  }
  return a;
}

}  // namespace

namespace detail {

void prepareSegments(const std::vector<WorldElement>& segments, std::vector<PreparedSegment>& out) {
  out.clear();
  out.reserve(segments.size());
  for (const WorldElement& s : segments) {
    if (const auto p = prepare(s)) out.push_back(*p);
  }
}

PassContact findPassContact(const FootprintBox& box, const PreparedSegment* segments,
                            std::size_t count, float dx, float dy) {
  PassContact best;
  for (std::size_t i = 0; i < count; ++i) {
    keepDeepestContact(box, segments[i], static_cast<int>(i), dx, dy, best);
  }
  return best;
}

}  // namespace detail

float wrapAngle(float angle) {
  if (!std::isfinite(angle)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(angle) >= kEndlessAngle) {
    angle =
        static_cast<float>(std::remainder(static_cast<double>(angle), static_cast<double>(kTwoPi)));
  }
  // While the angle is above pi subtract 2 pi, then while it is below -pi add 2 pi. Adding to a
  // negative angle is subtracting from its mirror image, rounded alike, except that a sum of 0
  // is +0 (0 - x rather than -x keeps that).
  if (angle > kPi) angle = subtractTurns(angle);
  if (angle < -kPi) angle = 0.0f - subtractTurns(-angle);
  return angle;
}

SimPose composePose(const SimPose& pose, float lx, float ly, float dtheta) {
  const float c = std::cos(pose.theta);
  const float s = std::sin(pose.theta);
  return SimPose{pose.x + c * lx - s * ly, pose.y + s * lx + c * ly,
                 wrapAngle(pose.theta + dtheta)};
}

FootprintBox footprintBox(const SimPose& pose, const Footprint& footprint) {
  const float c = std::cos(pose.theta);
  const float s = std::sin(pose.theta);
  // Centre = pose point composed with the local offset (-forward, +lateral).
  const float lx = -footprint.offsetForward;
  const float ly = footprint.offsetLateral;
  FootprintBox box;
  box.ctrX = pose.x + c * lx - s * ly;
  box.ctrY = pose.y + s * lx + c * ly;
  box.ux = c;
  box.uy = s;
  box.vx = -s;
  box.vy = c;
  box.hu = footprint.length / 2.0f;
  box.hv = footprint.width / 2.0f;
  return box;
}

Contact testContact(const SimPose& pose, const Footprint& footprint, const WorldElement& segment) {
  Contact contact;
  contact.segment = segment;
  const std::optional<detail::PreparedSegment> s = detail::prepare(segment);
  detail::SegmentOverlap o;
  if (!s || !detail::overlap(footprintBox(pose, footprint), *s, o)) return contact;
  contact.normalX = o.nx;
  contact.normalY = o.ny;
  contact.depth = o.depth;
  contact.tangentX = s->tx;
  contact.tangentY = s->ty;
  contact.hit = true;
  return contact;
}

std::vector<SimPose> simulateSegment(const SimPose& start, const SimPose& target,
                                     const Footprint& footprint,
                                     const std::vector<WorldElement>& segments) {
  std::vector<detail::PreparedSegment> prepared;
  detail::prepareSegments(segments, prepared);
  std::vector<SimPose> poses;
  sweep(start, target, footprint, prepared, [&poses](const SimPose& p) { poses.push_back(p); });
  return poses;
}

}  // namespace libtern::hal::sim
