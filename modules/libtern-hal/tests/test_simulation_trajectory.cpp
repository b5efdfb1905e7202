// What a step records besides the pose: the trajectory with its times and its capacity, the
// simulated time, and the contact with walls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim {
namespace {

// A 10 x 10 robot whose wheels follow their commands at once, at (100, 100) heading +x, in a
// 200 x 200 world.
Simulation robot(float left, float right) {
  Simulation s;
  s.motorTimeConstant = 1e-4f;
  s.footprintWidth = 10;
  s.footprintLength = 10;
  s.world = {200, 200, {}};
  s.pose = {100, 100, 0};
  s.motorCommands = {left, right, 0, 0};
  return s;
}

TEST(Trajectory, KeepsTheNewestPosesUpToItsCapacityWithTheirTimes) {
  Simulation s = robot(10, 10);  // 0.3 m/s: 1.5 cm per 0.05 s step
  s.trajectoryCapacity = 4;
  for (int i = 0; i < 6; ++i) s.step(0.05f);
  ASSERT_EQ(s.trajectory.size(), 4u);
  ASSERT_EQ(s.trajectoryTimes.size(), 4u);
  EXPECT_EQ(s.trajectoryDropped, 2u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const float step = static_cast<float>(i + 3);  // steps 3 to 6 are kept
    EXPECT_NEAR(s.trajectory[i].x, 100.0f + 1.5f * step, 1e-3f);
    EXPECT_NEAR(s.trajectoryTimes[i], 0.05 * step, 1e-6);
  }
  EXPECT_NEAR(s.time, 0.3, 1e-6);

  s.trajectoryCapacity = 0;  // keeps nothing more, but counts what it let go
  s.step(0.05f);
  EXPECT_EQ(s.trajectory.size(), 4u);
  EXPECT_EQ(s.trajectoryDropped, 3u);
}

TEST(Trajectory, StepsThatLeaveThePoseAsItWasAreRecordedToo) {
  Simulation s = robot(0, 0);
  for (int i = 0; i < 5; ++i) s.step(0.05f);
  ASSERT_EQ(s.trajectory.size(), 5u);  // one entry per step, moved or not
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.trajectory[i].x, 100.0f);
    EXPECT_NEAR(s.trajectoryTimes[i], 0.05 * static_cast<double>(i + 1), 1e-6);
  }
  s.step(0.0f);  // a step of nothing is no step
  EXPECT_EQ(s.trajectory.size(), 5u);
}

TEST(WallContact, CountsTheStepsInARowThatAWallStopsOrDeflects) {
  Simulation s = robot(20, 20);  // 3 cm per 0.05 s step; the footprint touches x = 200 at 195
  s.pose = {180, 100, 0};
  struct Expected {
    bool contact;
    std::uint64_t steps;
  };
  // Five free steps up to the wall, then three pushing against it.
  const Expected expected[] = {{false, 0}, {false, 0}, {false, 0}, {false, 0},
                               {false, 0}, {true, 1},  {true, 2},  {true, 3}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    s.step(0.05f);
    EXPECT_EQ(s.wallContact, expected[i].contact);
    EXPECT_EQ(s.contactSteps, expected[i].steps);
  }
  s.motorCommands = {-20, -20, 0, 0};  // backing away frees it
  s.step(0.05f);
  EXPECT_FALSE(s.wallContact);
  EXPECT_EQ(s.contactSteps, 0u);
}

TEST(WallContact, SlidingAlongAWallIsContact) {
  Simulation s = robot(20, 20);
  s.pose = {100, 192, 1.0f};  // heading up and right into the top border, 1 cm below it
  s.step(0.05f);
  EXPECT_TRUE(s.wallContact);
  EXPECT_NEAR(s.pose.theta, 0.0f, 1e-5f);                        // turned to run along the wall
  EXPECT_NEAR(s.pose.x, 100.0f + 3.0f * std::cos(1.0f), 1e-3f);  // the motion along it kept
}

TEST(WallContact, TurningOnTheSpotAgainstAWallIsNoContact) {
  Simulation s = robot(5, -5);
  s.pose = {195, 100, 0};  // touching the right border
  s.step(0.05f);
  EXPECT_FALSE(s.wallContact);
}

}  // namespace
}  // namespace libtern::hal::sim
