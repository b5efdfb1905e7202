// The simulated sensors: ray casts and the distance response, floor marks and the reflectance
// of a spot of floor, and sampling a mounted sensor.
#include "libtern/hal/Simulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

#include "MarkIndex.hpp"
#include "SegmentTests.hpp"
#include "SimulationHelpers.hpp"
#include "SimulationInternals.hpp"

namespace libtern::hal::sim {

using detail::markGrid;
using detail::marksOf;
using detail::WallCache;
using detail::wallsOf;
namespace {

// The gyro's noise streams, numbered past every port so that no sensor shares one.
constexpr std::uint32_t kGyroWalkStream = 0x100;
constexpr std::uint32_t kGyroNoiseStream = 0x101;

// A bumper is pressed by a contact whose normal lies within 45 degrees of its side's direction.
constexpr float kBumperCone = 0.7071067f;

// Whether a bumper on `side` feels the contact with `normal` (robot frame, from the wall
// towards the robot: a wall ahead gives (-1, 0)).
bool bumperPressed(std::uint8_t side, const std::array<float, 2>& normal) {
  switch (side) {
    case kBumperFront: return -normal[0] >= kBumperCone;
    case kBumperBack: return normal[0] >= kBumperCone;
    case kBumperLeft: return -normal[1] >= kBumperCone;
    case kBumperRight: return normal[1] >= kBumperCone;
    default: return false;
  }
}

// Share of a unit disc's area below the chord at height t (-1 to 1).
float discShareBelow(float t) {
  t = std::clamp(t, -1.0f, 1.0f);
  return 0.5f + (t * std::sqrt(1.0f - t * t) + std::asin(t)) / kPi;
}

}  // namespace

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

void Simulation::seedNoise(std::uint32_t seed) {
  noiseSeed = seed;
  noiseStreams.clear();
}

float Simulation::drawNoise(std::uint32_t stream) const {
  auto it = noiseStreams.find(stream);
  if (it == noiseStreams.end()) {
    // Seeded by the simulation's seed and the stream (a sensor's port), so that each sensor's
    // noise depends neither on the other sensors nor on how often they are read.
    std::seed_seq seq{noiseSeed, stream};
    it = noiseStreams.emplace(stream, NoiseStream{std::mt19937(seq)}).first;
  }
  return it->second.normal(it->second.rng);
}

void Simulation::updateGyro(float dt) {
  // The bias of this step is the one it started with; the walk then moves it on.
  gyroDrift += (static_cast<double>(gyroBias) + gyroWalk) * static_cast<double>(dt);
  if (gyroBiasWalk > 0.0f) {
    gyroWalk += static_cast<double>(gyroBiasWalk) * std::sqrt(static_cast<double>(dt)) *
                static_cast<double>(drawNoise(kGyroWalkStream));
  }
}

double Simulation::gyroReading() const {
  double reading = heading + gyroDrift;
  if (gyroNoise > 0.0f) {
    reading += static_cast<double>(gyroNoise) * static_cast<double>(drawNoise(kGyroNoiseStream));
  }
  return reading;
}

std::optional<std::uint16_t> Simulation::sampleAnalog(std::uint8_t port) const {
  const auto it = sensors.find(port);
  if (it == sensors.end()) return std::nullopt;
  const SimSensor& sensor = it->second;
  if (sensor.kind != kFloorSensor && sensor.kind != kDistanceSensor &&
      sensor.kind != kReflectanceSensor && sensor.kind != kBumperSensor) {
    return std::nullopt;
  }
  if (sensor.kind == kBumperSensor) {
    const bool pressed =
        wallContact && contactNormal && bumperPressed(sensor.bumperSide, *contactNormal);
    return static_cast<std::uint16_t>(pressed ? 1023 : 0);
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
  if (sensor.distanceNoise > 0.0f) value += sensor.distanceNoise * drawNoise(port);
  // A NaN (from a NaN pose or range) reads as 0 rather than converting undefined.
  if (!(value >= 0.0f)) value = 0.0f;
  value = std::min(value, 1023.0f);
  return static_cast<std::uint16_t>(value);
}

}  // namespace libtern::hal::sim
