// The imperfections of a real robot: off at their defaults bit for bit, and each as described on
// one step (the closed forms over whole runs are tested from Python, in
// tests/test_sim_imperfections.py).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim {
namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A robot with friction in a walled world with a wall inside, driven by changing commands.
Simulation busyRobot() {
  Simulation s;
  s.motorTimeConstant = 0.08f;
  s.viscousFriction = 0.2f;
  s.coulombFriction = 0.5f;
  s.world = {200, 150, {WorldElement{kWall, 120, 0, 120, 60, 3}}};
  s.pose = {30, 30, 0.3f};
  return s;
}

void drive(Simulation& s, int step) {
  s.motorCommands = {8.0f + 5.0f * std::sin(step / 23.0f), 8.0f + 5.0f * std::cos(step / 31.0f), 0,
                     0};
  if (step >= 150 && step < 200) s.motorCommands = {25, 25, 0, 0};
}

TEST(Imperfections, EveryFieldAtItsDefaultChangesNoBit) {
  Simulation plain = busyRobot();
  // The same robot with every imperfection given its default value explicitly.
  Simulation given = busyRobot();
  given.maxWheelSpeed.reset();
  given.wheelGains = {1, 1, 1, 1};
  given.wheelRadiusScales = {1, 1, 1, 1};
  given.traction.reset();
  given.gyroBias = given.gyroBiasWalk = given.gyroNoise = 0;
  for (int i = 0; i < 400; ++i) {
    drive(plain, i);
    drive(given, i);
    plain.step(0.02f);
    given.step(0.02f);
    ASSERT_EQ(bits(plain.pose.x), bits(given.pose.x)) << i;
    ASSERT_EQ(bits(plain.pose.theta), bits(given.pose.theta)) << i;
    ASSERT_EQ(plain.groundSpeeds, plain.wheelSpeeds) << i;  // nothing slips
    ASSERT_EQ(plain.gyroReading(), plain.heading) << i;     // the ideal gyro
  }
}

TEST(Imperfections, TheCommandSaturatesBeforeTheGainScalesIt) {
  Simulation s;
  s.motorTimeConstant = 1e-4f;  // the wheel reaches its command in one step
  s.maxWheelSpeed = 12.0f;
  s.wheelGains = {1.0f, 0.5f, 1, 1};
  s.motorCommands = {100, -100, 0, 0};
  s.step(0.05f);
  EXPECT_NEAR(s.wheelSpeeds[0], 12.0f, 1e-4f);
  EXPECT_NEAR(s.wheelSpeeds[1], -6.0f, 1e-4f);
}

TEST(Imperfections, TheGroundSpeedChangesByAtMostTheTractionPerStep) {
  Simulation s;
  s.motorTimeConstant = 1e-4f;
  s.traction = 2.0f;  // m/s^2: 0.1 m/s per 50 ms step, 3.33 rad/s of a 3 cm wheel
  s.wheelRadiusScales = {1.0f, 2.0f, 1, 1};  // the right wheel twice the size: half the rad/s
  s.motorCommands = {10, 10, 0, 0};
  s.step(0.05f);
  EXPECT_NEAR(s.wheelSpeeds[0], 10.0f, 1e-4f);  // the wheels turn as the motors drive them
  EXPECT_NEAR(s.groundSpeeds[0], 0.1f / 0.03f, 1e-4f);
  EXPECT_NEAR(s.groundSpeeds[1], 0.1f / 0.06f, 1e-4f);
  for (int i = 0; i < 20; ++i) s.step(0.05f);
  EXPECT_EQ(s.groundSpeeds[0], s.wheelSpeeds[0]);  // caught up: it grips again
  EXPECT_EQ(s.groundSpeeds[1], s.wheelSpeeds[1]);
}

TEST(Imperfections, TheHeadingCountsWholeTurnsThatOneStepMakes) {
  Simulation s;
  s.motorTimeConstant = 1e-4f;
  s.motorCommands = {-100, 100, 0, 0};  // 40 rad/s: two rad per 50 ms step
  for (int i = 0; i < 10; ++i) s.step(0.05f);
  EXPECT_NEAR(s.heading, 20.0, 1e-3);
  EXPECT_NEAR(std::remainder(s.heading - s.pose.theta, 2 * M_PI), 0.0, 1e-4);
}

TEST(Imperfections, GyroNoiseDrawsNeitherFromNorForTheSensors) {
  const auto reflectance = [](Simulation& s) {
    s.sensors[0] = SimSensor{kReflectanceSensor};
    s.sensors[1] = SimSensor{kDistanceSensor};
    s.sensors[1].distanceNoise = 5.0f;
    s.world = {200, 200, {}};
    s.pose = {100, 100, 0};
  };
  Simulation quiet;
  reflectance(quiet);
  Simulation noisy;
  reflectance(noisy);
  noisy.gyroNoise = 0.1f;
  noisy.gyroBiasWalk = 0.1f;
  std::vector<int> a, b;
  for (int i = 0; i < 50; ++i) {
    quiet.step(0.05f);
    noisy.step(0.05f);
    static_cast<void>(noisy.gyroReading());
    for (std::uint8_t port : {0, 1}) {
      a.push_back(*quiet.sampleAnalog(port));
      b.push_back(*noisy.sampleAnalog(port));
    }
  }
  EXPECT_EQ(a, b);
  noisy.seedNoise(0);
  const double first = noisy.gyroReading();
  noisy.seedNoise(0);
  EXPECT_EQ(noisy.gyroReading(), first);  // restarted from the seed
}

TEST(Imperfections, ABumperFeelsContactsWithin45DegreesOfItsSide) {
  struct Case {
    std::uint8_t side;
    std::array<float, 2> normal;
    bool pressed;
  };
  const float d = 0.70710677f;
  const Case cases[] = {
      {kBumperFront, {-1, 0}, true},        {kBumperFront, {-d, d}, true},
      {kBumperFront, {-0.6f, 0.8f}, false}, {kBumperFront, {1, 0}, false},
      {kBumperBack, {1, 0}, true},          {kBumperLeft, {0, -1}, true},
      {kBumperLeft, {0, 1}, false},         {kBumperRight, {0, 1}, true},
  };
  for (const Case& c : cases) {
    Simulation s;
    s.sensors[4] = SimSensor{kBumperSensor};
    s.sensors[4].bumperSide = c.side;
    EXPECT_EQ(*s.sampleAnalog(4), 0);  // no contact
    s.wallContact = true;
    s.contactNormal = c.normal;
    EXPECT_EQ(*s.sampleAnalog(4), c.pressed ? 1023 : 0)
        << int(c.side) << " " << c.normal[0] << " " << c.normal[1];
  }
}

}  // namespace
}  // namespace libtern::hal::sim
