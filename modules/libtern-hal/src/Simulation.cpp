#include "libtern/hal/Simulation.hpp"

#include "MarkIndex.hpp"
#include "SegmentTests.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

namespace libtern::hal::sim {
namespace {

using detail::kEps;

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

// Process-wide source of `WorldElements` revisions; 0 is never handed out.
std::atomic<std::uint64_t> lastRevision{0};

bool sameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

thread_local detail::SegmentSearch segmentSearch = detail::SegmentSearch::automatic;

// Below this many segments a grid query costs more than testing every segment.
constexpr std::size_t kMinSegmentsForGrid = 64;

// The wall segments and their index for the last world seen on this thread. They are a pure
// function of the world, so they are rebuilt only when its size or the revision of its elements
// differs from the ones they were built for; a changed world is picked up at the next step or
// sample.
struct WallCache {
  bool valid = false;
  float width = 0.0f;
  float height = 0.0f;
  std::uint64_t revision = 0;
  detail::WallIndex index;
  bool useGrid = false;  // for the search in effect when it was last looked up
};

// The floor marks and their grid for the last world seen on this thread, rebuilt as the walls
// are when the world's elements change.
struct MarkCache {
  bool valid = false;
  std::uint64_t revision = 0;
  detail::MarkIndex index;
};

const detail::MarkIndex& marksOf(const SimWorld& world) {
  thread_local MarkCache cache;
  if (!cache.valid || cache.revision != world.elements.revision()) {
    cache.valid = false;
    cache.revision = world.elements.revision();
    cache.index.build(world);
    cache.valid = true;
  }
  return cache.index;
}

// Whether floor samples ask the marks' grid, by the search in effect.
bool markGrid() { return segmentSearch != detail::SegmentSearch::exhaustive; }

const WallCache& wallsOf(const SimWorld& world) {
  thread_local WallCache cache;
  if (!cache.valid || !sameBits(cache.width, world.width) ||
      !sameBits(cache.height, world.height) || cache.revision != world.elements.revision()) {
    cache.valid = false;
    cache.width = world.width;
    cache.height = world.height;
    cache.revision = world.elements.revision();
    cache.index.build(world);
    cache.valid = true;
  }
  switch (segmentSearch) {
    case detail::SegmentSearch::exhaustive: cache.useGrid = false; break;
    case detail::SegmentSearch::indexed: cache.useGrid = cache.index.hasGrid(); break;
    case detail::SegmentSearch::automatic:
      cache.useGrid = cache.index.hasGrid() && cache.index.prepared().size() >= kMinSegmentsForGrid;
      break;
  }
  return cache;
}

WorldElement wallSegment(float x1, float y1, float x2, float y2) {
  return WorldElement{kWall, x1, y1, x2, y2, 0.0f};
}

bool moved(float mx, float my, float turn) {
  return std::fabs(mx) > kEps || std::fabs(my) > kEps || std::fabs(turn) > kEps;
}

// One sweep from a start pose to a target pose, pass by pass. The state is the pose reached and
// the translation and rotation still to go; every pass moves at most 1 cm and turns at most
// 5 degrees, and either moves freely, stops at a wall or turns to slide along it.
class Sweep {
 public:
  Sweep(const SimPose& start, const SimPose& target)
      : at(start),
        restX(target.x - start.x),
        restY(target.y - start.y),
        restTurn(wrapAngle(target.theta - start.theta)) {}

  // Keeps the footprint's centre within 0..width x 0..height from here on, when it starts
  // there. Rotation is never blocked, so at high turn rates a footprint whose centre lies away
  // from the pose point can swing its centre across a border line; the border's contacts then
  // push it further out, away from the world. With the centre held at the border they push it
  // back in. A pose whose centre stays inside is left exactly as the sweep makes it, wherever
  // its pose point lies.
  Sweep& within(float width, float height, const Footprint& footprint) {
    const FootprintBox box = footprintBox(at, footprint);
    if (box.ctrX >= 0.0f && box.ctrX <= width && box.ctrY >= 0.0f && box.ctrY <= height) {
      bounded = true;
      maxX = width;
      maxY = height;
      shape = footprint;
    }
    return *this;
  }

  // Runs the passes; `emit` receives every pose that the list of simulateSegment would hold.
  template <typename FindContact, typename Emit>
  void run(const Footprint& footprint, const std::vector<detail::PreparedSegment>& segments,
           FindContact&& findContact, Emit&& emit) {
    for (int pass = 1;; ++pass) {
      const std::optional<Pass> next = nextPass();
      if (!next) return;
      detail::PassContact contact;
      FootprintBox box;
      // A pure rotation is never tested, so turning on the spot is never blocked.
      if (next->translates) {
        box = footprintBox(next->to, footprint);
        contact = findContact(box, next->dx, next->dy);
      }
      if (contact.index < 0) {
        takeFreeStep(*next);
        emit(at);
      } else {
        touchedWall = true;
        lastNormalX = contact.normalX;
        lastNormalY = contact.normalY;
        const detail::PreparedSegment& wall = segments[static_cast<std::size_t>(contact.index)];
        if (!slideAlongWall(*next, resolveContact(*next, box, contact), wall, contact, emit)) {
          return;
        }
      }
      if (pass >= kMaxSweepPasses) {
        reportPassLimit();
        return;
      }
    }
  }

  // Whether a wall stopped or deflected a pass of this sweep, and the world-frame normal of the
  // last contact that did.
  bool touchedWall = false;
  float lastNormalX = 0.0f;
  float lastNormalY = 0.0f;

 private:
  // The movement one pass attempts.
  struct Pass {
    float dx = 0.0f, dy = 0.0f;  // translation, centimetres
    float turn = 0.0f;           // rotation, radians
    bool translates = false;     // whether the translation is more than the tolerance
    SimPose to;                  // the candidate pose
  };

  // Where a blocked pass ends: pushed out of the wall, and the movement that made.
  struct Resolved {
    float x = 0.0f, y = 0.0f;
    float movedX = 0.0f, movedY = 0.0f;
  };

  // The next pass towards the target, or nothing when the sweep is complete.
  std::optional<Pass> nextPass() const {
    const float d = std::sqrt(restX * restX + restY * restY);
    if (d <= kEps && std::fabs(restTurn) <= kEps) return std::nullopt;
    const float len = d > kEps ? std::min(d, kMaxPassTranslation) : 0.0f;
    Pass pass;
    pass.turn = std::fabs(restTurn) > kEps
                    ? std::copysign(std::min(std::fabs(restTurn), kMaxPassRotation), restTurn)
                    : 0.0f;
    pass.dx = d > kEps ? restX / d * len : 0.0f;
    pass.dy = d > kEps ? restY / d * len : 0.0f;
    pass.translates = len > kEps;
    pass.to = SimPose{at.x + pass.dx, at.y + pass.dy, wrapAngle(at.theta + pass.turn)};
    return pass;
  }

  // `pose` with its point moved onto the border when it lies beyond it.
  SimPose inside(const SimPose& pose) const {
    if (!bounded) return pose;
    const FootprintBox box = footprintBox(pose, shape);
    const float shiftX = std::clamp(box.ctrX, 0.0f, maxX) - box.ctrX;
    const float shiftY = std::clamp(box.ctrY, 0.0f, maxY) - box.ctrY;
    if (shiftX == 0.0f && shiftY == 0.0f) return pose;
    return SimPose{pose.x + shiftX, pose.y + shiftY, pose.theta};
  }

  void takeFreeStep(const Pass& pass) {
    at = inside(pass.to);
    restX -= pass.dx;
    restY -= pass.dy;
    restTurn = wrapAngle(restTurn - pass.turn);
  }

  // Pushes the footprint at the candidate pose out along the contact normal until it just
  // touches the wall line (for a segment normal) or clears the segment's end that reaches
  // deepest into it (for a box axis or the segment's direction), and books the movement
  // actually made against the rest.
  Resolved resolveContact(const Pass& pass, const FootprintBox& box,
                          const detail::PassContact& contact) {
    const float nx = contact.normalX;
    const float ny = contact.normalY;
    const float gap = (box.ctrX - contact.pointX) * nx + (box.ctrY - contact.pointY) * ny -
                      (std::fabs(box.ux * nx + box.uy * ny) * box.hu +
                       std::fabs(box.vx * nx + box.vy * ny) * box.hv);
    Resolved r;
    r.x = gap >= 0.0f ? pass.to.x : pass.to.x + nx * -gap;
    r.y = gap >= 0.0f ? pass.to.y : pass.to.y + ny * -gap;
    r.movedX = r.x - at.x;
    r.movedY = r.y - at.y;
    restX -= r.movedX;
    restY -= r.movedY;
    return r;
  }

  // After a blocked pass: keeps the part of the rest that runs across the contact normal and,
  // against a wall's face, turns the robot to run along the wall; returns false, after
  // recording the stop, when nothing is left to slide.
  //
  // Off a wall's end or corner the robot slides across the normal without turning: the slide
  // direction there is no wall's direction, and turning to follow it would swing the robot
  // round at every corner it brushes.
  template <typename Emit>
  bool slideAlongWall(const Pass& pass, const Resolved& r, const detail::PreparedSegment& wall,
                      const detail::PassContact& contact, Emit&& emit) {
    float tx = contact.face ? wall.tx : -contact.normalY;
    float ty = contact.face ? wall.ty : contact.normalX;
    if (restX * tx + restY * ty < 0.0f) {
      tx = -tx;
      ty = -ty;
    }
    const float along = restX * tx + restY * ty;
    // Off an end the rest is mostly the push-out's rounding when the robot drove straight at
    // the end: a slide of it would only carry the footprint into the next wall face and turn
    // it there, so anything within the rounding margin counts as nothing left.
    const float nothing = contact.face ? kEps : detail::axisTolerance(r.x, r.y);
    if (along <= nothing) {
      if (moved(r.movedX, r.movedY, wrapAngle(pass.to.theta - at.theta))) {
        at = inside(SimPose{r.x, r.y, pass.to.theta});
        emit(at);
      }
      return false;
    }
    // The rest of the requested rotation is dropped: the heading follows the wall, or stays.
    const float heading = contact.face ? std::atan2(ty, tx) : pass.to.theta;
    const SimPose next = inside(SimPose{r.x, r.y, heading});
    if (moved(r.movedX, r.movedY, wrapAngle(heading - at.theta))) emit(next);
    at = next;
    restX = tx * along;
    restY = ty * along;
    restTurn = 0.0f;
    return true;
  }

  void reportPassLimit() const {
    std::fprintf(stderr,
                 "[kestrel-sim] simulateSegment: hit iteration limit (%d); physics truncated at "
                 "(%.1f, %.1f)\n",
                 kMaxSweepPasses, static_cast<double>(at.x), static_cast<double>(at.y));
  }

  SimPose at;   // the pose reached
  float restX;  // translation still to go, centimetres
  float restY;
  float restTurn;        // rotation still to go, radians
  bool bounded = false;  // whether the footprint's centre stays within 0..maxX x 0..maxY
  float maxX = 0.0f;
  float maxY = 0.0f;
  Footprint shape;
};

// The sweep over `segments` with the exhaustive contact search; returns whether a wall stopped
// or deflected the footprint.
template <typename Emit>
bool sweep(const SimPose& start, const SimPose& target, const Footprint& footprint,
           const std::vector<detail::PreparedSegment>& segments, Emit&& emit) {
  Sweep passes(start, target);
  passes.run(
      footprint, segments,
      [&segments](const FootprintBox& box, float dx, float dy) {
        return detail::findPassContact(box, segments.data(), segments.size(), dx, dy);
      },
      std::forward<Emit>(emit));
  return passes.touchedWall;
}

// Share of a unit disc's area below the chord at height t (-1 to 1).
float discShareBelow(float t) {
  t = std::clamp(t, -1.0f, 1.0f);
  return 0.5f + (t * std::sqrt(1.0f - t * t) + std::asin(t)) / kPi;
}

float signOf(float value) { return value > 0.0f ? 1.0f : (value < 0.0f ? -1.0f : 0.0f); }

// The wheel speed after `dt` seconds of first-order approach to the command `u` from `v`, with
// `k` the approach rate of the step, slowed by viscous and Coulomb friction.
float nextWheelSpeed(float u, float v, float k, float dt, float viscous, float coulomb) {
  const float drive = (u - v) * k;
  const float damping = v * viscous;
  const float sigma = std::fabs(v) > 1e-4f ? signOf(v) : (std::fabs(u) > 1e-4f ? signOf(u) : 0.0f);
  const float friction = sigma * coulomb;
  // Static friction holds a resting wheel.
  if (std::fabs(v) <= 1e-4f && std::fabs(friction) + 1e-6f >= std::fabs(drive)) return 0.0f;
  const float speed = v + (drive - damping - friction) * dt;
  // A coasting wheel comes to rest rather than reversing.
  if (std::fabs(u) <= 1e-4f && speed * v < 0.0f) return 0.0f;
  return speed;
}

void updateWheelSpeeds(Simulation& s, float dt) {
  const bool fourWheel = s.driveType == kFourWheelDrive;
  const int wheels = fourWheel ? 4 : 2;
  const float k =
      (1.0f - std::exp(-dt / std::max(s.motorTimeConstant, 1e-4f))) / std::max(dt, 1e-6f);
  for (int i = 0; i < wheels; ++i) {
    const std::size_t w = static_cast<std::size_t>(i);
    const std::uint8_t index =
        fourWheel ? s.wheelMotorPorts[w] : (i == 0 ? s.leftMotorPort : s.rightMotorPort);
    const bool inverted =
        fourWheel ? s.wheelInverted[w] : (i == 0 ? s.leftInverted : s.rightInverted);
    // A wheel mapped to a command index that does not exist is driven by a command of 0.
    float u = index < s.motorCommands.size() ? s.motorCommands[index] : 0.0f;
    if (inverted) u = -u;
    const float speed =
        nextWheelSpeed(u, s.wheelSpeeds[w], k, dt, s.viscousFriction, s.coulombFriction);
    s.wheelSpeeds[w] = speed;
    // The exact sum goes on from the 32-bit field whenever the field no longer shows it: a
    // program assigned the field.
    double& travel = s.wheelTravelExact[w];
    if (!sameBits(static_cast<float>(travel), s.wheelTravel[w])) travel = s.wheelTravel[w];
    travel += static_cast<double>(speed) * static_cast<double>(dt);
    s.wheelTravel[w] = static_cast<float>(travel);
  }
}

// Chassis velocity in the robot frame: forward and left in metres per second, turn rate in
// radians per second.
struct BodyVelocity {
  float vx = 0.0f;
  float vy = 0.0f;
  float omega = 0.0f;
};

BodyVelocity bodyVelocity(const Simulation& s) {
  const float r = s.wheelRadius;
  const auto& w = s.wheelSpeeds;
  BodyVelocity v;
  if (s.driveType == kFourWheelDrive) {
    v.vx = (w[0] + w[1] + w[2] + w[3]) * r * 0.25f;
    v.vy = (w[0] - w[1] - w[2] + w[3]) * r * 0.25f;
    v.omega = (-w[0] + w[1] - w[2] + w[3]) * r /
              ((std::max(s.wheelBase, 1e-4f) + std::max(s.trackWidth, 1e-4f)) * 0.5f * 4.0f);
  } else {
    v.vx = r * 0.5f * (w[0] + w[1]);
    v.omega = r / std::max(s.trackWidth, 1e-4f) * (w[1] - w[0]);
  }
  return v;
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

SegmentSearch setSegmentSearch(SegmentSearch search) {
  return std::exchange(segmentSearch, search);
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

void buildWallSegments(const SimWorld& world, std::vector<WorldElement>& out) {
  out.clear();
  for (const WorldElement& e : world.elements) {
    if (e.kind != kWall) continue;
    const float t = std::max(e.thickness, 0.0f);
    if (t < 0.01f) {
      out.push_back(wallSegment(e.x1, e.y1, e.x2, e.y2));
      continue;
    }
    const float dx = e.x2 - e.x1;
    const float dy = e.y2 - e.y1;
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length <= kEps) {
      out.push_back(wallSegment(e.x1, e.y1, e.x2, e.y2));
      continue;
    }
    const float wx = -dy / length * t / 2.0f;
    const float wy = dx / length * t / 2.0f;
    const float ax = e.x1 + wx, ay = e.y1 + wy;
    const float bx = e.x2 + wx, by = e.y2 + wy;
    const float ex = e.x2 - wx, ey = e.y2 - wy;
    const float fx = e.x1 - wx, fy = e.y1 - wy;
    out.push_back(wallSegment(ax, ay, bx, by));
    out.push_back(wallSegment(bx, by, ex, ey));
    out.push_back(wallSegment(ex, ey, fx, fy));
    out.push_back(wallSegment(fx, fy, ax, ay));
  }
  const float w = world.width;
  const float h = world.height;
  if (w > 0.0f && h > 0.0f) {
    out.push_back(wallSegment(0.0f, 0.0f, w, 0.0f));
    out.push_back(wallSegment(w, 0.0f, w, h));
    out.push_back(wallSegment(w, h, 0.0f, h));
    out.push_back(wallSegment(0.0f, h, 0.0f, 0.0f));
  }
}

std::vector<WorldElement> buildWallSegments(const SimWorld& world) {
  std::vector<WorldElement> out;
  buildWallSegments(world, out);
  return out;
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

float castRay(float ox, float oy, float angle, float range,
              const std::vector<WorldElement>& segments) {
  float best = range;
  const float cs = std::cos(angle);
  const float sn = std::sin(angle);
  for (const WorldElement& s : segments) detail::shortenRay(s, ox, oy, cs, sn, best);
  return best;
}

bool isOnFloorMark(const SimWorld& world, float px, float py) {
  for (const WorldElement& e : world.elements) {
    if (e.kind == kFloorMark && detail::coversPoint(e, px, py)) return true;
  }
  return false;
}

float stripCoverage(float distance, float halfWidth, float radius) {
  if (!(radius > 0.0f)) return distance <= halfWidth ? 1.0f : 0.0f;
  // The strip spans from `nearEdge` to `farEdge` across the disc, measured from its centre.
  const float nearEdge = distance - halfWidth;
  const float farEdge = distance + halfWidth;
  if (nearEdge >= radius) return 0.0f;
  return discShareBelow(farEdge / radius) - discShareBelow(nearEdge / radius);
}

float spotReflectance(const SimWorld& world, float px, float py, float radius) {
  detail::SpotBlend blend(world.floorReflectance);
  for (const WorldElement& e : world.elements) {
    if (e.kind == kFloorMark && blend.add(e, px, py, radius)) break;
  }
  return blend.reflectance(world.floorReflectance);
}

// The response of an analog infrared ranger read through the 10-bit converter, in counts. Very
// close the reflected spot misses the detector, so the reading rises from 0 over the first
// 3 cm; it saturates up to 10 cm and then falls with distance along a quadratic in the
// normalised distance e = (d - 27.5) / 22.5 (0.0444 = 1 / 22.5, 1.2222 = 27.5 / 22.5). Beyond
// 45 cm the reflection is too weak to change the reading, which stays at 188. With no wall in
// range the ranger reports its no-target level, 275: above the far-wall level, and the same as
// a wall at about 30 cm gives.
float distanceResponse(float d, float maxRange) {
  if (d >= maxRange) return 275.0f;
  if (d >= 45.0f) return 188.0f;
  if (d <= 3.0f) return d * 242.5f;
  if (d <= 10.0f) return 727.5f;
  const float e = d * 0.0444f - 1.2222f;
  return 307.75f - 279.3f * e + 180.9f * (e * e);
}

WorldElements::WorldElements(std::initializer_list<WorldElement> elements) : items(elements) {
  touch();
}

WorldElements::WorldElements(std::vector<WorldElement> elements) : items(std::move(elements)) {
  touch();
}

void WorldElements::push_back(const WorldElement& element) {
  items.push_back(element);
  touch();
}

void WorldElements::set(std::size_t index, const WorldElement& element) {
  items.at(index) = element;
  touch();
}

void WorldElements::clear() {
  items.clear();
  touch();
}

void WorldElements::touch() {
  revisionNumber = lastRevision.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t Simulation::encoderTicks(int motor) const {
  const bool fourWheel = driveType == kFourWheelDrive;
  const int wheels = fourWheel ? 4 : 2;
  for (int i = 0; i < wheels; ++i) {
    const auto w = static_cast<std::size_t>(i);
    const int index = fourWheel ? wheelMotorPorts[w] : (i == 0 ? leftMotorPort : rightMotorPort);
    if (index != motor) continue;
    const bool inverted = fourWheel ? wheelInverted[w] : (i == 0 ? leftInverted : rightInverted);
    // The exact travel, unless a program has since assigned the 32-bit field.
    const double travel = sameBits(static_cast<float>(wheelTravelExact[w]), wheelTravel[w])
                              ? wheelTravelExact[w]
                              : static_cast<double>(wheelTravel[w]);
    const double turns = travel / (2.0 * std::numbers::pi);
    // A tick counts once the wheel has passed it: the count is the travel rounded down.
    const double ticks = std::floor((inverted ? -turns : turns) * encoderTicksPerRev);
    constexpr double kLimit = 9.2e18;  // within int64, which no run reaches
    return std::isfinite(ticks) ? static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit)) : 0;
  }
  return 0;
}

Footprint Simulation::footprint() const {
  return Footprint{footprintWidth, footprintLength, footprintOffsetForward, footprintOffsetLateral};
}

void Simulation::step(float dt) {
  if (!(dt > 0.0f) || !std::isfinite(dt)) return;
  updateWheelSpeeds(*this, dt);
  const BodyVelocity v = bodyVelocity(*this);
  angularVelocity = v.omega;
  const SimPose target = composePose(pose, v.vx * 100.0f * dt, v.vy * 100.0f * dt, v.omega * dt);
  const WallCache& walls = wallsOf(world);
  const auto setPose = [this](const SimPose& p) { pose = p; };
  bool touched = false;
  if (walls.index.segments().empty()) {
    pose = target;
  } else {
    Sweep sweep(pose, target);
    if (world.width > 0.0f && world.height > 0.0f)
      sweep.within(world.width, world.height, footprint());
    const auto& prepared = walls.index.prepared();
    if (walls.useGrid) {
      sweep.run(
          footprint(), prepared,
          [&walls](const FootprintBox& box, float dx, float dy) {
            return walls.index.findPassContact(box, dx, dy);
          },
          setPose);
    } else {
      sweep.run(
          footprint(), prepared,
          [&prepared](const FootprintBox& box, float dx, float dy) {
            return detail::findPassContact(box, prepared.data(), prepared.size(), dx, dy);
          },
          setPose);
    }
    touched = sweep.touchedWall;
    if (touched) {
      // Into the robot's frame at the pose reached: x forward, y left.
      const float c = std::cos(pose.theta);
      const float sn = std::sin(pose.theta);
      contactNormal = std::array<float, 2>{sweep.lastNormalX * c + sweep.lastNormalY * sn,
                                           -sweep.lastNormalX * sn + sweep.lastNormalY * c};
    }
  }
  if (!touched) contactNormal.reset();
  time += dt;
  wallContact = touched;
  contactSteps = touched ? contactSteps + 1 : 0;
  recordPose();
}

void Simulation::recordPose() {
  if (trajectoryCapacity == 0) {
    ++trajectoryDropped;
    return;
  }
  trajectory.push_back(pose);
  trajectoryTimes.push_back(time);
  while (trajectory.size() > trajectoryCapacity) {
    trajectory.pop_front();
    trajectoryTimes.pop_front();
    ++trajectoryDropped;
  }
}

void Simulation::seedNoise(std::uint32_t seed) {
  noiseSeed = seed;
  noiseStreams.clear();
}

float Simulation::drawNoise(std::uint8_t port) const {
  auto it = noiseStreams.find(port);
  if (it == noiseStreams.end()) {
    // Seeded by the simulation's seed and the port, so that each sensor's noise depends neither
    // on the other sensors nor on how often they are read.
    std::seed_seq seq{noiseSeed, static_cast<std::uint32_t>(port)};
    it = noiseStreams.emplace(port, NoiseStream{std::mt19937(seq)}).first;
  }
  return it->second.normal(it->second.rng);
}

std::optional<std::uint16_t> Simulation::sampleAnalog(std::uint8_t port) const {
  const auto it = sensors.find(port);
  if (it == sensors.end()) return std::nullopt;
  const SimSensor& sensor = it->second;
  if (sensor.kind != kFloorSensor && sensor.kind != kDistanceSensor &&
      sensor.kind != kReflectanceSensor) {
    return std::nullopt;
  }

  const SimPose at = composePose(pose, sensor.mountX - footprintOffsetForward,
                                 sensor.mountY - footprintOffsetLateral, 0.0f);
  if (sensor.kind == kFloorSensor) {
    return static_cast<std::uint16_t>(marksOf(world).onMark(at.x, at.y, markGrid()) ? 0 : 1023);
  }
  if (sensor.kind == kReflectanceSensor) {
    // Dark reads high: the converter counts the light that does not come back.
    const float reflectance = marksOf(world).spotReflectance(world.floorReflectance, at.x, at.y,
                                                             sensor.spotRadius, markGrid());
    float value = (1.0f - reflectance) * 1023.0f + sensor.ambient;
    if (sensor.noise > 0.0f) value += sensor.noise * drawNoise(port);
    if (!(value >= 0.0f)) value = 0.0f;
    value = std::min(value, 1023.0f);
    return static_cast<std::uint16_t>(value);
  }
  const float direction = sensor.mountAngle + pose.theta;
  const WallCache& walls = wallsOf(world);
  const float d = walls.useGrid
                      ? walls.index.castRay(at.x, at.y, direction, sensor.maxRange)
                      : castRay(at.x, at.y, direction, sensor.maxRange, walls.index.segments());
  float value = distanceResponse(d, sensor.maxRange);
  // A NaN (from a NaN pose or range) reads as 0 rather than converting undefined.
  if (!(value >= 0.0f)) value = 0.0f;
  value = std::min(value, 1023.0f);
  return static_cast<std::uint16_t>(value);
}

}  // namespace libtern::hal::sim
