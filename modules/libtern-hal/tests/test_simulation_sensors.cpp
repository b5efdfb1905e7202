// Simulated sensors: ray casting, floor marks, the distance response and sampleAnalog.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"

namespace libtern::hal::sim {
namespace {

WorldElement wall(float x1, float y1, float x2, float y2, float thickness = 0.0f) {
  return WorldElement{kWall, x1, y1, x2, y2, thickness};
}

WorldElement mark(float x1, float y1, float x2, float y2, float thickness = 0.0f) {
  return WorldElement{kFloorMark, x1, y1, x2, y2, thickness};
}

TEST(CastRay, NearestHitWithinRange) {
  struct Case {
    const char* name;
    std::vector<WorldElement> segments;
    float ox, oy, angle, range;
    float expected;
  };
  const Case cases[] = {
      {"nothing to hit returns the range", {}, 0, 0, 0, 80, 80},
      {"perpendicular wall", {wall(20, -10, 20, 10)}, 0, 0, 0, 80, 20},
      {"nearest of two, in either order",
       {wall(50, -10, 50, 10), wall(20, -10, 20, 10)},
       0,
       0,
       0,
       80,
       20},
      {"wall behind the origin is not seen", {wall(-20, -10, -20, 10)}, 0, 0, 0, 80, 80},
      {"wall beyond the range is not seen", {wall(90, -10, 90, 10)}, 0, 0, 0, 80, 80},
      {"wall passed beside is not seen", {wall(20, 1, 20, 10)}, 0, 0, 0, 80, 80},
      {"parallel wall on the ray is not seen", {wall(10, 0, 30, 0)}, 0, 0, 0, 80, 80},
      {"hit at the segment's end point counts", {wall(20, -10, 20, 0)}, 0, 0, 0, 80, 20},
      {"hit at the segment's start point counts", {wall(20, 0, 20, 10)}, 0, 0, 0, 80, 20},
      {"diagonal ray", {wall(0, 30, 100, 30)}, 10, 0, kPi / 4, 80, 30 * std::sqrt(2.0f)},
      {"thick wall's near face", buildWallSegments({0, 0, {wall(30, -10, 30, 10, 4.0f)}}), 0, 0, 0,
       80, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(castRay(c.ox, c.oy, c.angle, c.range, c.segments), c.expected, 1e-4f);
  }
}

TEST(IsOnFloorMark, WidthWithMinimumRadiusAndEnds) {
  struct Case {
    const char* name;
    WorldElement element;
    float px, py;
    bool on;
  };
  const Case cases[] = {
      // A mark of thickness 0 still has radius 0.75.
      {"thin mark, within 0.75", mark(0, 0, 10, 0, 0), 5, 0.74f, true},
      {"thin mark, just outside", mark(0, 0, 10, 0, 0), 5, 0.76f, false},
      {"thickness 4 catches within 2", mark(0, 0, 10, 0, 4), 5, -1.99f, true},
      {"thickness 4, just outside", mark(0, 0, 10, 0, 4), 5, 2.01f, false},
      {"thickness 1 still has radius 0.75", mark(0, 0, 10, 0, 1), 5, 0.7f, true},
      {"round end beyond the end point", mark(0, 0, 10, 0, 4), 11.2f, 1.5f, true},
      {"past the round end", mark(0, 0, 10, 0, 4), 11.5f, 1.5f, false},
      {"before the start point", mark(0, 0, 10, 0, 4), -1.9f, 0, true},
      {"zero-length mark is a dot", mark(3, 3, 3, 3, 0), 3.5f, 3.5f, true},
      {"walls are not floor marks", wall(0, 0, 10, 0, 4), 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimWorld world{0, 0, {c.element}};
    EXPECT_EQ(isOnFloorMark(world, c.px, c.py), c.on);
  }
}

// A robot at the origin facing +x with a distance sensor of range 80 on port 0, and a wall
// across the ray at distance d (none when d is negative).
std::optional<std::uint16_t> distanceReading(float d) {
  Simulation s;
  s.sensors[0] = SimSensor{kDistanceSensor, 0, 0, 0, 80};
  if (d >= 0) s.world.elements.push_back(wall(d, -50, d, 50));
  return s.sampleAnalog(0);
}

TEST(SampleAnalog, DistanceResponseCurve) {
  struct Case {
    float d;  // negative: no wall
    std::uint16_t expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, 242},
      {3, 727},
      {5, 727},
      {10, 727},
      {15, 519},
      {20, 421},
      {30, 279},
      {40, 208},
      {45, 188},
      {60, 188},
      {79.9f, 188},
      // No wall within range reads higher than a far wall; a hit exactly at the range is
      // reported as nothing within range.
      {80, 275},
      {-1, 275},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(distanceReading(c.d), std::optional<std::uint16_t>(c.expected));
  }
}

TEST(SampleAnalog, SensorPositionAndDirectionFollowThePose) {
  // Mounts are taken relative to the pose point less the footprint offsets:
  // (5 - 2, 3 - 1) = 3 ahead and 2 left of the pose point.
  Simulation s;
  s.footprintOffsetForward = 2;
  s.footprintOffsetLateral = 1;
  s.pose = {50, 50, kPi / 2};  // facing +y: "ahead" is +y, "left" is -x
  s.sensors[1] = SimSensor{kFloorSensor, 5, 3, 0, 0};
  s.sensors[2] = SimSensor{kDistanceSensor, 5, 3, -kPi / 2, 80};  // looks along +x
  s.world.elements = {mark(48, 40, 48, 60, 0), wall(68, 0, 68, 100)};
  EXPECT_EQ(s.sampleAnalog(1), std::optional<std::uint16_t>(0));
  // From x = 48 the wall at 68 is 20 away.
  EXPECT_EQ(s.sampleAnalog(2), std::optional<std::uint16_t>(421));

  s.pose.x += 2;  // the floor sensor leaves the mark
  EXPECT_EQ(s.sampleAnalog(1), std::optional<std::uint16_t>(1023));
}

TEST(SampleAnalog, PortsWithoutAReadableSensorGiveNothing) {
  Simulation s;
  s.sensors[3] = SimSensor{2, 0, 0, 0, 80};
  s.sensors[4] = SimSensor{255, 0, 0, 0, 80};
  EXPECT_EQ(s.sampleAnalog(0), std::nullopt);
  EXPECT_EQ(s.sampleAnalog(3), std::nullopt);
  EXPECT_EQ(s.sampleAnalog(4), std::nullopt);
}

TEST(SampleAnalog, SeesTheBorderAndWorldChanges) {
  Simulation s;
  s.world = {200, 200, {}};
  s.pose = {170, 100, 0};
  s.sensors[0] = SimSensor{kDistanceSensor, 0, 0, 0, 80};
  EXPECT_EQ(s.sampleAnalog(0), std::optional<std::uint16_t>(279));  // border 30 away
  s.world.elements.push_back(wall(185, 0, 185, 200));
  EXPECT_EQ(s.sampleAnalog(0), std::optional<std::uint16_t>(519));  // new wall 15 away
}

TEST(SampleAnalog, NonFiniteGeometryReadsWithinRange) {
  Simulation s;
  s.pose = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  s.world.elements.push_back(wall(20, -10, 20, 10));
  s.sensors[0] = SimSensor{kDistanceSensor, 0, 0, 0, 80};
  const std::optional<std::uint16_t> r = s.sampleAnalog(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(*r, 1023);
}

}  // namespace
}  // namespace libtern::hal::sim
