// The simulator's drive: wheel speeds with first-order motors and friction, wheel travel and
// encoder counts, chassis velocity, and the step that sweeps the robot to its next pose.
#include "libtern/hal/Simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "SimulationInternals.hpp"
#include "Sweep.hpp"

namespace libtern::hal::sim {

using detail::kEps;
using detail::sameBits;
using detail::Sweep;
using detail::WallCache;
using detail::wallsOf;
namespace {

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

// The rolling rate over the ground of wheel `w`, turning at `speed`, under the traction limit:
// the ground takes the wheel's speed when it can reach it within traction x dt, else it slips
// and the ground speed changes by the most the traction gives.
float groundSpeed(const Simulation& s, std::size_t w, float speed, float dt) {
  const float was = s.groundSpeeds[w];
  // Radians per second of rolling that the traction can add or take in this step.
  const float most = *s.traction * dt / (s.wheelRadius * s.wheelRadiusScales[w]);
  const float change = speed - was;
  if (std::fabs(change) <= most) return speed;
  return was + std::copysign(most, change);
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
    // The motor saturates at its free speed, and a weaker one settles lower (a gain of 1
    // changes no bit).
    if (s.maxWheelSpeed) u = std::clamp(u, -*s.maxWheelSpeed, *s.maxWheelSpeed);
    u *= s.wheelGains[w];
    const float speed =
        nextWheelSpeed(u, s.wheelSpeeds[w], k, dt, s.viscousFriction, s.coulombFriction);
    s.wheelSpeeds[w] = speed;
    s.groundSpeeds[w] = s.traction ? groundSpeed(s, w, speed, dt) : speed;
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

// From the wheels' rolling over the ground, each scaled to its true radius (a scale of 1 changes
// no bit).
BodyVelocity bodyVelocity(const Simulation& s) {
  const float r = s.wheelRadius;
  std::array<float, 4> w = s.groundSpeeds;
  for (std::size_t i = 0; i < w.size(); ++i) w[i] *= s.wheelRadiusScales[i];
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
  // The turn made: the one asked for, corrected by what a wall changed (the sweep reaches the
  // target's heading to the float, or the wall's direction when it slides).
  heading +=
      static_cast<double>(v.omega * dt) + static_cast<double>(wrapAngle(pose.theta - target.theta));
  updateGyro(dt);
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

}  // namespace libtern::hal::sim
