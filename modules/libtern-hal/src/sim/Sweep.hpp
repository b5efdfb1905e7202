#pragma once

// One sweep of the footprint from a start pose to a target pose, pass by pass, shared by
// `simulateSegment` and `Simulation::step`.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "WallIndex.hpp"
#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim::detail {

inline bool moved(float mx, float my, float turn) {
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
  void run(const Footprint& footprint, const std::vector<PreparedSegment>& segments,
           FindContact&& findContact, Emit&& emit) {
    for (int pass = 1;; ++pass) {
      const std::optional<Pass> next = nextPass();
      if (!next) return;
      PassContact contact;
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
        const PreparedSegment& wall = segments[static_cast<std::size_t>(contact.index)];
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
  Resolved resolveContact(const Pass& pass, const FootprintBox& box, const PassContact& contact) {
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
  bool slideAlongWall(const Pass& pass, const Resolved& r, const PreparedSegment& wall,
                      const PassContact& contact, Emit&& emit) {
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
    const float nothing = contact.face ? kEps : axisTolerance(r.x, r.y);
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
inline bool sweep(const SimPose& start, const SimPose& target, const Footprint& footprint,
                  const std::vector<PreparedSegment>& segments, Emit&& emit) {
  Sweep passes(start, target);
  passes.run(
      footprint, segments,
      [&segments](const FootprintBox& box, float dx, float dy) {
        return findPassContact(box, segments.data(), segments.size(), dx, dy);
      },
      std::forward<Emit>(emit));
  return passes.touchedWall;
}

}  // namespace libtern::hal::sim::detail
