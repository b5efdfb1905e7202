// Stepping and sweeping of the simulator: angles, wall segments, contact, swept motion, drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "SimulationTestSupport.hpp"
#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"

namespace libtern::hal::sim {
namespace {

constexpr float kDeg5 = 0.08726647f;
constexpr float kTol = 1e-4f;

WorldElement wall(float x1, float y1, float x2, float y2, float thickness = 0.0f) {
  return WorldElement{kWall, x1, y1, x2, y2, thickness};
}

WorldElement mark(float x1, float y1, float x2, float y2, float thickness = 0.0f) {
  return WorldElement{kFloorMark, x1, y1, x2, y2, thickness};
}

Footprint square(float side) { return Footprint{side, side, 0.0f, 0.0f}; }

void expectPose(const SimPose& actual, const SimPose& expected, float tol = kTol) {
  EXPECT_NEAR(actual.x, expected.x, tol);
  EXPECT_NEAR(actual.y, expected.y, tol);
  EXPECT_NEAR(actual.theta, expected.theta, tol);
}

using test_support::deepestPenetration;

TEST(WrapAngle, KeepsAnglesWithinHalfTurnAndNeverHangs) {
  struct Case {
    const char* name;
    float in;
    float out;
  };
  // clang-format off
  const Case cases[] = {
      {"zero", 0.0f, 0.0f},
      {"plus pi kept", kPi, kPi},
      {"minus pi kept", -kPi, -kPi},
      {"three quarter turn", 4.712389f, 4.712389f - kTwoPi},
      {"minus three quarter turn", -4.712389f, -4.712389f + kTwoPi},
      {"several turns", 3.0f * kTwoPi + 0.25f, 0.25f},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(wrapAngle(c.in), c.out, 1e-5f);
  }
  // Angles so large that subtracting 2 pi no longer changes them still come back in range.
  for (float huge : {1.4e8f, 1e9f, -3e12f, std::numeric_limits<float>::max()}) {
    const float w = wrapAngle(huge);
    EXPECT_LE(std::fabs(w), kPi) << huge;
  }
  EXPECT_TRUE(std::isnan(wrapAngle(std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(std::isnan(wrapAngle(std::numeric_limits<float>::quiet_NaN())));
}

// The subtraction loops, one turn at a time.
float wrapByLoops(float angle) {
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  return angle;
}

// Wherever the loops end, up to 2^27, wrapAngle gives their float bit for bit: on either side of
// every power of two, where the spacing of floats changes, and at random.
TEST(WrapAngle, GivesTheLoopsResultWhereverTheyEnd) {
  std::vector<float> angles = {3.1415930f, 6.2831855f, 9.424778f, 100.0f,      12345.678f,
                               1048576.3f, 3e7f,       1.2e8f,    134217720.0f};
  for (int e = 2; e <= 26; ++e) {
    const float edge = std::ldexp(1.0f, e);
    float below = edge, above = edge;
    for (int k = 0; k < 3; ++k) {
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, 1e9f);
      angles.push_back(below);
      angles.push_back(above);
    }
    angles.push_back(edge + kTwoPi);
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> wide(-1e5f, 1e5f);
  for (int i = 0; i < 2000; ++i) angles.push_back(wide(rng));
  for (float a : {1.0f, -1.0f}) {
    for (const float angle : angles) {
      const float in = a * angle;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(wrapAngle(in)),
                std::bit_cast<std::uint32_t>(wrapByLoops(in)))
          << std::hexfloat << in;
    }
  }
}

TEST(ComposePose, MovesInTheLocalFrameAndWrapsTheTurn) {
  // Facing +y, "forward 1, left 2" is (-2, +1) in the world.
  expectPose(composePose({10.0f, 20.0f, kPi / 2}, 1.0f, 2.0f, kPi), {8.0f, 21.0f, -kPi / 2});
  expectPose(composePose({0.0f, 0.0f, 0.0f}, 3.0f, -1.0f, 0.5f), {3.0f, -1.0f, 0.5f});
}

TEST(BuildWallSegments, ThinThickDegenerateAndBorder) {
  struct Case {
    const char* name;
    float width, height;
    std::vector<WorldElement> elements;
    std::vector<WorldElement> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"thin wall as is", 0, 0, {wall(1, 2, 3, 4)}, {wall(1, 2, 3, 4)}},
      {"thickness under 0.01 is thin", 0, 0, {wall(1, 2, 3, 4, 0.009f)}, {wall(1, 2, 3, 4)}},
      {"negative thickness is thin", 0, 0, {wall(1, 2, 3, 4, -2.0f)}, {wall(1, 2, 3, 4)}},
      // Outline A->B->E->F of a wall along +x, offset 1 to its left (+y) and right.
      {"thick wall outline",
       0, 0, {wall(0, 0, 10, 0, 2.0f)},
       {wall(0, 1, 10, 1), wall(10, 1, 10, -1), wall(10, -1, 0, -1), wall(0, -1, 0, 1)}},
      {"thick zero-length wall", 0, 0, {wall(5, 5, 5, 5, 3.0f)}, {wall(5, 5, 5, 5)}},
      {"floor marks emit nothing", 0, 0, {mark(0, 0, 10, 0, 4.0f)}, {}},
      {"border after the elements",
       20, 10, {wall(1, 1, 2, 2), mark(0, 0, 1, 1)},
       {wall(1, 1, 2, 2), wall(0, 0, 20, 0), wall(20, 0, 20, 10), wall(20, 10, 0, 10),
        wall(0, 10, 0, 0)}},
      {"no border unless both extents are positive", 20, 0, {}, {}},
      {"no border for negative extents", -20, -10, {}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WorldElement> got =
        buildWallSegments(SimWorld{c.width, c.height, c.elements});
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, kWall);
      EXPECT_EQ(got[i].thickness, 0.0f);
      EXPECT_NEAR(got[i].x1, c.expected[i].x1, 1e-5f);
      EXPECT_NEAR(got[i].y1, c.expected[i].y1, 1e-5f);
      EXPECT_NEAR(got[i].x2, c.expected[i].x2, 1e-5f);
      EXPECT_NEAR(got[i].y2, c.expected[i].y2, 1e-5f);
    }
  }
}

TEST(TestContact, OverlapNormalDepthAndMisses) {
  struct Case {
    const char* name;
    SimPose pose;
    Footprint footprint;
    WorldElement segment;
    bool hit;
    float normalX, normalY, depth;
  };
  const Footprint box10 = square(10);
  // clang-format off
  const Case cases[] = {
      // Wall x = 200 running up: centre at 196 is 4 from the line, half extent 5.
      {"overlap from the left", {196, 100, 0}, box10, wall(200, 0, 200, 200), true, -1, 0, 1},
      {"overlap from the right", {203, 100, 0}, box10, wall(200, 0, 200, 200), true, 1, 0, 2},
      {"exactly touching is no contact", {195, 100, 0}, box10, wall(200, 0, 200, 200), false, 0,
       0, 0},
      {"beyond the segment's end", {196, 211, 0}, box10, wall(200, 0, 200, 200), false, 0, 0, 0},
      {"corner overlaps the end", {196, 204, 0}, box10, wall(200, 0, 200, 200), true, -1, 0, 1},
      {"zero-length segment", {200, 100, 0}, box10, wall(200, 100, 200, 100), false, 0, 0, 0},
      // Turned 45 degrees the square reaches 5 * sqrt(2) towards the wall.
      {"turned footprint", {195, 100, kPi / 4}, box10, wall(200, 0, 200, 200), true, -1, 0,
       5.0f * std::sqrt(2.0f) - 5.0f},
      // The centre lies 3 behind the pose point, so the footprint spans 187..197.
      {"forward offset moves the centre back", {200, 100, 0}, {10, 10, 3, 0},
       wall(203, 0, 203, 200), false, 0, 0, 0},
      {"lateral offset moves the centre left", {100, 194, 0}, {10, 10, 0, 2},
       wall(0, 200, 300, 200), true, 0, -1, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Contact got = testContact(c.pose, c.footprint, c.segment);
    EXPECT_EQ(got.hit, c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(got.normalX, c.normalX, 1e-5f);
    EXPECT_NEAR(got.normalY, c.normalY, 1e-5f);
    EXPECT_NEAR(got.depth, c.depth, 1e-4f);
    const float len = std::hypot(c.segment.x2 - c.segment.x1, c.segment.y2 - c.segment.y1);
    EXPECT_NEAR(got.tangentX, (c.segment.x2 - c.segment.x1) / len, 1e-6f);
    EXPECT_NEAR(got.tangentY, (c.segment.y2 - c.segment.y1) / len, 1e-6f);
  }
}

// Sweeps whose every pose is known in advance.
TEST(SimulateSegment, ExactPoseSequences) {
  struct Case {
    std::string name;
    SimWorld world;
    Footprint footprint;
    SimPose start, target;
    std::vector<SimPose> expected;
  };
  std::vector<SimPose> intoBorder;
  for (int x = 101; x <= 195; ++x) intoBorder.push_back({static_cast<float>(x), 100, 0});
  std::vector<SimPose> quarterTurn;
  for (int i = 1; i <= 17; ++i) quarterTurn.push_back({100, 5.5f, i * kDeg5});
  quarterTurn.push_back({100, 5.5f, kPi / 2});
  // clang-format off
  const Case cases[] = {
      // Stops touching the right border; the pass that would reach 196 is pushed back to 195
      // and adds nothing because it did not move.
      {"95 passes into the border", {200, 200, {}}, square(10), {100, 100, 0}, {200, 100, 0},
       intoBorder},
      {"move and turn: three moving, three turning passes",
       {200, 200, {}},
       square(10),
       {100, 100, 0},
       {103, 100, 0.5f},
       {{101, 100, kDeg5},
        {102, 100, 2 * kDeg5},
        {103, 100, 3 * kDeg5},
        {103, 100, 4 * kDeg5},
        {103, 100, 5 * kDeg5},
        {103, 100, 0.5f}}},
      // A 20-long footprint beside the bottom border sweeps through the wall while turning: a
      // pure rotation is never blocked.
      {"quarter turn next to a wall", {200, 200, {}}, {10, 20, 0, 0}, {100, 5.5f, 0},
       {100, 5.5f, kPi / 2}, quarterTurn},
      {"no motion yields nothing", {200, 200, {}}, square(10), {50, 50, 1}, {50, 50, 1}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SimPose> got =
        simulateSegment(c.start, c.target, c.footprint, buildWallSegments(c.world));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      expectPose(got[i], c.expected[i]);
    }
  }
}

// Sweeps that run into a wall at an angle: they slide along it, heading along the direction of
// travel on the wall, and end at the target's coordinate along the wall.
TEST(SimulateSegment, DiagonalSweepSlidesAlongTheWall) {
  struct Case {
    const char* name;
    SimWorld world;
    SimPose start, target;
    float slideHeading;
    SimPose end;
  };
  // clang-format off
  const Case cases[] = {
      {"right border, sliding up along its direction", {200, 200, {}}, {100, 100, 0},
       {250, 150, 0}, kPi / 2, {195, 150, kPi / 2}},
      // The top border runs from (W, H) to (0, H); moving right along it reverses its tangent.
      // Turned by 0.3 the footprint reaches 5 (sin 0.3 + cos 0.3) above its centre when it hits.
      {"top border, sliding against its direction", {200, 200, {}}, {100, 100, 0.3f},
       {150, 250, 0.3f}, 0.0f, {150, 200 - 5 * (std::sin(0.3f) + std::cos(0.3f)), 0.0f}},
      {"sliding down a thick inner wall",
       {0, 0, {wall(150, 200, 150, 0, 4.0f)}},
       {100, 100, 0},
       {200, 60, 0},
       -kPi / 2,
       {143, 60, -kPi / 2}},
  };
  // clang-format on
  const Footprint fp = square(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WorldElement> segments = buildWallSegments(c.world);
    const std::vector<SimPose> got = simulateSegment(c.start, c.target, fp, segments);
    ASSERT_FALSE(got.empty());
    std::size_t firstSlide = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(deepestPenetration(got[i], fp, segments), 1e-3f);
      if (firstSlide == got.size() && std::fabs(got[i].theta - c.start.theta) > 1e-6f) {
        firstSlide = i;
      }
      if (i >= firstSlide) {
        EXPECT_NEAR(got[i].theta, c.slideHeading, 1e-5f);
      }
    }
    EXPECT_GT(firstSlide, 0u);
    EXPECT_LT(firstSlide + 5, got.size()) << "the sweep should slide for several passes";
    expectPose(got.back(), c.end, 1e-3f);
  }
}

TEST(SimulateSegment, EquallyDeepContactsKeepTheFirstSegment) {
  // Heading straight into the top-right corner, the right border (listed before the top one)
  // and the top border are hit equally deep. The right border wins, so the robot first slides
  // up along it and then stops against the top border.
  const std::vector<WorldElement> segments = buildWallSegments({200, 200, {}});
  const Footprint fp = square(10);
  const std::vector<SimPose> got = simulateSegment({150, 150, 0}, {250, 250, 0}, fp, segments);
  ASSERT_FALSE(got.empty());
  expectPose(got.back(), {195, 195, kPi / 2}, 1e-3f);
  EXPECT_LT(deepestPenetration(got.back(), fp, segments), 1e-3f);
}

TEST(SimulateSegment, StopsAfterThePassLimitWithOneLineOnStderr) {
  // 5000 cm of free travel needs more passes than allowed; an empty segment list keeps it free.
  testing::internal::CaptureStderr();
  const std::vector<SimPose> got = simulateSegment({0, 0, 0}, {5000, 0, 0}, square(10), {});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMaxSweepPasses));
  expectPose(got.back(), {4000, 0, 0});
  EXPECT_EQ(err,
            "[kestrel-sim] simulateSegment: hit iteration limit (4000); physics truncated at "
            "(4000.0, 0.0)\n");
}

TEST(SimulateSegment, FootprintStartingInsideAWallMayLeaveButNotGoDeeper) {
  const std::vector<WorldElement> segments = buildWallSegments({200, 200, {}});
  const Footprint fp = square(10);
  // Centre 3 from the left border: 2 deep. Moving away is free, moving further in is pushed out.
  const std::vector<SimPose> away = simulateSegment({3, 100, 0}, {13, 100, 0}, fp, segments);
  ASSERT_EQ(away.size(), 10u);
  expectPose(away.back(), {13, 100, 0});
  const std::vector<SimPose> into = simulateSegment({3, 100, 0}, {-7, 100, 0}, fp, segments);
  ASSERT_EQ(into.size(), 1u);
  expectPose(into.back(), {5, 100, 0});
}

// A robot with instant motors (tiny time constant), 3 cm wheels, 15 cm track, no walls.
Simulation instantRobot() {
  Simulation s;
  s.wheelRadius = 0.03f;
  s.trackWidth = 0.15f;
  s.wheelBase = 0.15f;
  s.motorTimeConstant = 1e-4f;
  s.pose = {100, 100, 0};
  return s;
}

// The instant robot with a 10 cm square footprint at `pose`, in an empty 200 x 200 world.
Simulation boxedRobot(const SimPose& pose) {
  Simulation s = instantRobot();
  s.footprintWidth = 10;
  s.footprintLength = 10;
  s.world = {200, 200, {}};
  s.pose = pose;
  return s;
}

TEST(Step, ZeroSizeWorldMovesStraightToTheTarget) {
  struct Case {
    const char* name;
    float width, height;
  };
  const Case cases[] = {{"width 0", 0, 200}, {"height 0", 200, 0}, {"both 0", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s = instantRobot();
    s.world.width = c.width;
    s.world.height = c.height;
    s.pose = {195, 100, 0};
    s.motorCommands = {10, 10, 0, 0};  // 0.3 m/s for 0.5 s: 15 cm in one step, past x = 200
    s.step(0.5f);
    expectPose(s.pose, {210, 100, 0});
    ASSERT_EQ(s.trajectory.size(), 1u);
    expectPose(s.trajectory[0], s.pose);
  }
}

TEST(Step, TruncatedSweepStillRecordsThePoseReached) {
  Simulation s = instantRobot();
  s.world = {100000, 100000, {}};
  s.motorCommands = {20, 20, 0, 0};  // 0.6 m/s for 100 s: 60 m asked, 40 m allowed
  testing::internal::CaptureStderr();
  s.step(100.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  expectPose(s.pose, {4100, 100, 0});
  ASSERT_EQ(s.trajectory.size(), 1u);
  expectPose(s.trajectory[0], {4100, 100, 0});
  EXPECT_EQ(err,
            "[kestrel-sim] simulateSegment: hit iteration limit (4000); physics truncated at "
            "(4100.0, 100.0)\n");
}

TEST(Step, NonPositiveOrNonFiniteTimeStepChangesNothing) {
  for (float dt : {0.0f, -0.05f, std::numeric_limits<float>::quiet_NaN(),
                   std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(dt);
    Simulation s = instantRobot();
    s.motorCommands = {5, -5, 0, 0};
    s.wheelSpeeds = {1, 2, 0, 0};
    s.step(dt);
    EXPECT_EQ(s.wheelSpeeds[0], 1.0f);
    EXPECT_EQ(s.wheelSpeeds[1], 2.0f);
    EXPECT_EQ(s.wheelTravel[0], 0.0f);
    expectPose(s.pose, {100, 100, 0}, 0.0f);
    EXPECT_TRUE(s.trajectory.empty());
  }
}

// One 0.05 s step of the left wheel with time constant 0.1 s: k = (1 - e^-0.5) / 0.05 = 7.86939.
TEST(Step, FirstOrderMotorWithStaticAndCoulombFriction) {
  struct Case {
    const char* name;
    float command, speed, coulomb, viscous;
    float expected;
  };
  // clang-format off
  const Case cases[] = {
      {"all zero stays at rest", 0, 0, 10, 0, 0},
      // |u| k = 9.44 does not exceed the friction 10: the wheel does not start.
      {"weak command held by static friction", 1.2f, 0, 10, 0, 0},
      {"weak reverse command held", -1.2f, 0, 10, 0, 0},
      // u k = 15.7388; (15.7388 - 10) * 0.05.
      {"strong command starts the wheel", 2, 0, 10, 0, 0.286939f},
      {"strong reverse command", -2, 0, 10, 0, -0.286939f},
      // Free response: 2 * k * 0.05 = 2 (1 - e^-0.5).
      {"no friction follows the first-order law", 2, 0, 0, 0, 0.786939f},
      // 1 + (-1 k - 0.5 - 100) * 0.05 < 0: a coasting wheel stops instead of reversing.
      {"coasting wheel comes to rest", 0, 1, 100, 0.5f, 0},
      // 1 + ((3 - 1) k - 1 * 2 - 1) * 0.05 = 1 + (15.7388 - 3) * 0.05.
      {"moving wheel with both frictions", 3, 1, 1, 2, 1.636939f},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s = instantRobot();
    s.motorTimeConstant = 0.1f;
    s.coulombFriction = c.coulomb;
    s.viscousFriction = c.viscous;
    s.motorCommands[0] = c.command;
    s.wheelSpeeds[0] = c.speed;
    s.step(0.05f);
    EXPECT_NEAR(s.wheelSpeeds[0], c.expected, 1e-5f);
    EXPECT_NEAR(s.wheelTravel[0], c.expected * 0.05f, 1e-6f);
  }
}

// Dead reckoning from the wheel travel must agree with the simulator's own heading however
// long the robot drives: ten minutes on a slip-free circle, about 38 turns.
TEST(Step, WheelTravelGivesTheHeadingOnALongCircle) {
  struct Case {
    const char* name;
    float dt;
    float width, height;  // a world with a border runs every step through the sweep
  };
  const Case cases[] = {
      {"50 ms steps, no walls", 0.05f, 0, 0},
      {"20 ms steps, no walls", 0.02f, 0, 0},
      {"20 ms steps inside a border", 0.02f, 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s;
    s.wheelRadius = 0.03f;
    s.trackWidth = 0.15f;
    s.motorTimeConstant = 0.1f;
    s.world = {c.width, c.height, {}};
    s.pose = {200, 132.5f, 0};              // circle of radius 67.5 cm about (200, 200)
    s.motorCommands = {8.0f, 10.0f, 0, 0};  // 0.27 m/s, 0.4 rad/s
    const int steps = static_cast<int>(std::lround(600.0 / c.dt));
    for (int i = 0; i < steps; ++i) s.step(c.dt);
    const double turned = (s.wheelTravelExact[1] - s.wheelTravelExact[0]) * 0.03 / 0.15;
    EXPECT_GT(turned, 230.0);
    const double off = std::remainder(turned - static_cast<double>(s.pose.theta), 2.0 * M_PI);
    EXPECT_LT(std::fabs(off) * 180.0 / M_PI, 0.05);
    EXPECT_EQ(s.wheelTravel[1], static_cast<float>(s.wheelTravelExact[1]));
  }
}

TEST(Step, AssigningTheWheelTravelRestartsItsExactSum) {
  Simulation s = instantRobot();
  s.motorCommands = {10, 10, 0, 0};
  for (int i = 0; i < 10; ++i) s.step(0.05f);
  s.wheelTravel = {0, 0, 0, 0};
  s.step(0.05f);
  EXPECT_NEAR(s.wheelTravelExact[0], 0.5, 1e-6);
  EXPECT_EQ(s.wheelTravel[0], static_cast<float>(s.wheelTravelExact[0]));
}

TEST(Step, DriveKinematicsAndCommandMapping) {
  struct Case {
    const char* name;
    std::uint8_t driveType;
    std::array<float, 4> commands;
    std::array<std::uint8_t, 4> ports;  // two-wheel: left, right
    std::array<bool, 4> inverted;       // two-wheel: left, right
    float dt;
    SimPose expected;  // from (100, 100, 0) in free space
    float omega;
  };
  // clang-format off
  const Case cases[] = {
      // 10 rad/s * 3 cm = 0.3 m/s for 0.1 s.
      {"two-wheel straight", kTwoWheelDrive, {10, 10, 0, 0}, {0, 1}, {}, 0.1f, {103, 100, 0}, 0},
      // Right wheel forward, left back: 0.03 / 0.15 * 20 = 4 rad/s counter-clockwise.
      {"two-wheel turn in place", kTwoWheelDrive, {-10, 10, 0, 0}, {0, 1}, {}, 0.1f,
       {100, 100, 0.4f}, 4},
      {"two-wheel ports and inversion", kTwoWheelDrive, {0, 0, 10, -10}, {2, 3},
       {false, true}, 0.1f, {103, 100, 0}, 0},
      {"two-wheel port beyond the commands drives nothing", kTwoWheelDrive, {10, 10, 10, 10},
       {7, 200}, {}, 0.1f, {100, 100, 0}, 0},
      {"four-wheel forward", kFourWheelDrive, {10, 10, 10, 10}, {0, 1, 2, 3}, {}, 0.1f,
       {103, 100, 0}, 0},
      // vy = (w0 - w1 - w2 + w3) r / 4 = 0.3 m/s to the left.
      {"four-wheel strafe", kFourWheelDrive, {10, -10, -10, 10}, {0, 1, 2, 3}, {}, 0.1f,
       {100, 103, 0}, 0},
      // omega = 40 * 0.03 / ((0.15 + 0.15) * 0.5 * 4) = 2 rad/s.
      {"four-wheel turn", kFourWheelDrive, {-10, 10, -10, 10}, {0, 1, 2, 3}, {}, 0.1f,
       {100, 100, 0.2f}, 2},
      {"four-wheel inverted wheels", kFourWheelDrive, {-10, 10, 10, 10}, {0, 1, 2, 3},
       {true, false, false, false}, 0.1f, {103, 100, 0}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s = instantRobot();
    s.driveType = c.driveType;
    s.motorCommands = c.commands;
    s.leftMotorPort = c.ports[0];
    s.rightMotorPort = c.ports[1];
    s.leftInverted = c.inverted[0];
    s.rightInverted = c.inverted[1];
    s.wheelMotorPorts = c.ports;
    s.wheelInverted = c.inverted;
    s.step(c.dt);
    expectPose(s.pose, c.expected, 1e-3f);
    EXPECT_NEAR(s.angularVelocity, c.omega, 1e-4f);
  }
}

TEST(Step, WallsStopTheRobotAndEveryStepIsRecorded) {
  Simulation s = boxedRobot({180, 100, 0});
  s.motorCommands = {20, 20, 0, 0};  // 0.6 m/s: 3 cm per 0.05 s step
  for (int i = 0; i < 10; ++i) s.step(0.05f);
  expectPose(s.pose, {195, 100, 0}, 1e-3f);
  // Five steps reach the wall; the five pushing against it leave the pose as it was, and are
  // recorded all the same.
  ASSERT_EQ(s.trajectory.size(), 10u);
  expectPose(s.trajectory[0], {183, 100, 0}, 1e-3f);
  for (std::size_t i = 4; i < 10; ++i) expectPose(s.trajectory[i], {195, 100, 0}, 1e-3f);
  // 20 rad/s once the motor has caught up, ten steps of 0.05 s.
  EXPECT_NEAR(s.wheelTravel[0], 10.0f, 1e-3f);
}

TEST(Step, FootprintCentreNeverLeavesTheWorldWhileRotationStaysUnblocked) {
  struct Case {
    const char* name;
    float left, right;  // wheel commands, rad/s
    SimPose start;
    Footprint footprint;
  };
  // Turning fast with the footprint's centre away from the pose point swings the footprint
  // across the border; without the bound the first case ended 110 cm outside the world.
  // clang-format off
  const Case cases[] = {
      {"fast turns, offset centre", -1822.19f, -2668.24f, {16.593f, 37.976f, -3.042f},
       {28.984f, 12.043f, 7.424f, 3.572f}},
      {"fast turns, wide footprint", 2237.5f, -452.52f, {27.602f, 13.673f, -1.447f},
       {29.272f, 8.330f, -6.164f, -5.919f}},
      {"pose point ahead of a thin footprint", -816.35f, 1484.82f, {11.219f, 27.651f, 1.014f},
       {3.775f, 11.518f, 3.996f, 6.190f}},
      {"spinning on the spot at the border", -3000.0f, 3000.0f, {2.0f, 25.0f, 0.0f},
       {10.0f, 30.0f, 0.0f, 0.0f}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s;
    s.world = {50, 50, {}};
    s.pose = c.start;
    s.footprintWidth = c.footprint.width;
    s.footprintLength = c.footprint.length;
    s.footprintOffsetForward = c.footprint.offsetForward;
    s.footprintOffsetLateral = c.footprint.offsetLateral;
    s.motorCommands = {c.left, c.right, 0, 0};
    for (int i = 0; i < 20; ++i) s.step(0.02f);
    for (const SimPose& p : s.trajectory) {
      const FootprintBox box = footprintBox(p, s.footprint());
      EXPECT_TRUE(box.ctrX >= 0.0f && box.ctrX <= 50.0f && box.ctrY >= 0.0f && box.ctrY <= 50.0f)
          << box.ctrX << ", " << box.ctrY;
    }
  }
  // Rotation is still never blocked: a spin with the footprint across the border turns it.
  Simulation s;
  s.world = {50, 50, {}};
  s.pose = {2, 25, 0};
  s.footprintLength = 30;
  s.footprintWidth = 10;
  const std::vector<SimPose> turned =
      simulateSegment(s.pose, {2, 25, 1.5f}, s.footprint(), buildWallSegments(s.world));
  ASSERT_FALSE(turned.empty());
  EXPECT_FLOAT_EQ(turned.back().theta, 1.5f);
  s.motorTimeConstant = 1e-4f;
  s.motorCommands = {-5, 5, 0, 0};
  s.step(0.05f);
  EXPECT_NEAR(s.pose.theta, 0.03f / 0.15f * 10.0f * 0.05f, 1e-4f);
}

// The bound holds the footprint, not the pose point: a pose point 30 cm ahead of a footprint
// that touches nothing crosses the border as the sweep carries it.
TEST(Step, APosePointAheadOfItsFootprintMayCrossTheBorder) {
  Simulation s = boxedRobot({198, 100, 0});
  s.footprintOffsetForward = 30;
  s.motorCommands = {100.0f / 3.0f, 100.0f / 3.0f, 0, 0};  // 1 m/s: 5 cm in 0.05 s
  s.step(0.05f);
  expectPose(s.pose, {203, 100, 0}, 1e-3f);
  EXPECT_FALSE(s.wallContact);
}

TEST(Step, WorldChangesBetweenStepsAreSeen) {
  Simulation s = boxedRobot({100, 100, 0});
  s.motorCommands = {20, 20, 0, 0};
  s.step(0.05f);
  expectPose(s.pose, {103, 100, 0}, 1e-3f);
  s.world.elements.push_back(wall(110, 0, 110, 200));
  for (int i = 0; i < 5; ++i) s.step(0.05f);
  expectPose(s.pose, {105, 100, 0}, 1e-3f);
  s.world.elements.clear();
  s.step(0.05f);
  expectPose(s.pose, {108, 100, 0}, 1e-3f);
}

}  // namespace
}  // namespace libtern::hal::sim
