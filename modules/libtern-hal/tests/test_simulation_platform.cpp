// The simulation attached to the mock platform: reads step it by the injected clock and sample it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Simulation.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/hal/VirtualTime.hpp"

namespace libtern::hal {
namespace {

// The platform is process-wide: every test attaches its own simulation and clock and puts the
// platform back as it found it.
class PlatformSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    now = 10.0;
    platform.setSimulationClock([this] { return now; });
    attachFresh();
  }

  void TearDown() override {
    // First: a test's time source is gone by now, and detaching reads the clock.
    setTimeSource(nullptr);
    platform.attachSimulation(nullptr);
    platform.setSimulationEnabled(false);
    platform.followTimeSource();
    platform.setMaxSimStep(0.05f);
    for (int port = 0; port < MockPlatform::kAnalogPorts; ++port) {
      platform.setAnalogValue(port, 512);
    }
  }

  // A robot whose motors follow their commands at once, driving both wheels at 2 rad/s, with a
  // floor sensor on port 0 that starts over a floor mark.
  void attachFresh() {
    auto s = std::make_unique<sim::Simulation>();
    s->motorTimeConstant = 1e-4f;
    s->motorCommands = {2, 2, 0, 0};
    s->pose = {100, 100, 0};
    s->world.elements.push_back(sim::WorldElement{sim::kFloorMark, 100, 50, 100, 150, 2});
    s->sensors[0] = sim::SimSensor{sim::kFloorSensor, 0, 0, 0, 0};
    platform.attachSimulation(std::move(s));
  }

  std::size_t steps() {
    std::size_t n = 0;
    platform.withSimulation([&n](sim::Simulation& s) { n = s.trajectory.size(); });
    return n;
  }

  float leftTravel() {
    float t = 0;
    platform.withSimulation([&t](sim::Simulation& s) { t = s.wheelTravel[0]; });
    return t;
  }

  MockPlatform& platform = MockPlatform::instance();
  double now = 0.0;
};

TEST_F(PlatformSimulation, ReadsStepByTheElapsedClockTimeBoundedByTheMaximumStep) {
  struct Case {
    const char* name;
    std::vector<double> readTimes;  // clock value at each read; the baseline is 10.0
    std::size_t steps;
    float travel;  // of the left wheel at 2 rad/s
  };
  const Case cases[] = {
      {"reads 0.2 s apart advance 0.05 s each", {10.2, 10.4, 10.6}, 3, 3 * 0.05f * 2},
      {"a shorter interval is taken whole", {10.02}, 1, 0.02f * 2},
      {"an unchanged clock does not step", {10.0, 10.0}, 0, 0},
      // The lower value becomes the new baseline: the next read steps by 0.02 s from it.
      {"a clock going backwards does not step", {10.2, 9.0, 9.02}, 2, 0.05f * 2 + 0.02f * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = 10.0;
    attachFresh();
    platform.setSimulationEnabled(true);
    for (double t : c.readTimes) {
      now = t;
      EXPECT_EQ(platform.analogRead(0), 0);  // the floor sensor stays over the mark
    }
    EXPECT_EQ(steps(), c.steps);
    EXPECT_NEAR(leftTravel(), c.travel, 1e-5f);
  }
}

TEST_F(PlatformSimulation, InstallingATimeSourceSwitchesTheSimulationFromItsCurrentReading) {
  VirtualTimeSource first;
  VirtualTimeSource second;
  // The real clock is back before the two sources go out of scope.
  struct RealClockAtExit {
    ~RealClockAtExit() { setTimeSource(nullptr); }
  } realClockAtExit;
  first.sleepNanoseconds(5'000'000'000);
  second.sleepNanoseconds(100'000'000'000);
  platform.setMaxSimStep(1000.0f);  // so that a jump between the two sources would show
  platform.followTimeSource();
  platform.setSimulationEnabled(true);
  struct Read {
    const char* what;
    std::function<void()> before;
    std::size_t steps;  // in total after the read
    float travel;       // of the left wheel at 2 rad/s, in total
  };
  const Read reads[] = {
      {"installing is not elapsed time", [&] { setTimeSource(&first); }, 0, 0},
      {"virtual time stands still", [] {}, 0, 0},
      {"a sleep is elapsed time", [&] { first.sleepNanoseconds(20'000'000); }, 1, 0.04f},
      {"switching to a source 95 s ahead", [&] { setTimeSource(&second); }, 1, 0.04f},
      {"then follows that source", [&] { second.sleepNanoseconds(30'000'000); }, 2, 0.1f},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    r.before();
    EXPECT_EQ(platform.analogRead(0), 0);
    EXPECT_EQ(steps(), r.steps);
    EXPECT_NEAR(leftTravel(), r.travel, 1e-5f);
  }
}

TEST_F(PlatformSimulation, OutOfRangePortNeitherStepsNorSamples) {
  platform.setSimulationEnabled(true);
  now = 10.2;
  EXPECT_EQ(platform.analogRead(6), 0);
  EXPECT_EQ(steps(), 0u);
}

TEST_F(PlatformSimulation, AttachedButDisabledSuppliesReadingsWithoutAdvancing) {
  now = 11.0;
  EXPECT_EQ(platform.analogRead(0), 0);
  platform.withSimulation([](sim::Simulation& s) { s.pose.x = 120; });
  now = 12.0;
  EXPECT_EQ(platform.analogRead(0), 1023);
  EXPECT_EQ(steps(), 0u);
  EXPECT_EQ(leftTravel(), 0.0f);
}

TEST_F(PlatformSimulation, PortWithoutSimulatedSensorFallsBackToTheStoredValue) {
  platform.setSimulationEnabled(true);
  platform.setAnalogValue(2, 50);
  // 11 x 50 plus ten times noise of deviation 0.01, truncated.
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t r = platform.analogRead(2);
    EXPECT_TRUE(r == 549 || r == 550) << r;
  }
  platform.setAnalogValue(3, 0);
  EXPECT_EQ(platform.analogRead(3), 0);
  // The simulated port still answers from the simulation, unchanged.
  EXPECT_EQ(platform.analogRead(0), 0);
}

TEST_F(PlatformSimulation, DistanceSensorSeesTheRobotDriveTowardsAWall) {
  platform.withSimulation([](sim::Simulation& s) {
    s.world = {200, 200, {}};
    s.pose = {150, 100, 0};
    s.motorCommands = {20, 20, 0, 0};  // 0.6 m/s: 3 cm per 0.05 s step
    s.sensors[1] = sim::SimSensor{sim::kDistanceSensor, 0, 0, 0, 80};
  });
  platform.setSimulationEnabled(true);
  // The border is 50 away: a far wall reads 188 until the robot is within 45.
  EXPECT_EQ(platform.analogRead(1), 188);
  std::uint16_t last = 0;
  for (int i = 1; i <= 20; ++i) {
    now = 10.0 + 0.05 * i;
    last = platform.analogRead(1);
  }
  // The footprint (15 long) stops 7.5 short of the wall, where the response is flat at 727.
  EXPECT_EQ(last, 727);
  platform.withSimulation([](sim::Simulation& s) { EXPECT_NEAR(s.pose.x, 192.5f, 1e-3f); });
}

TEST_F(PlatformSimulation, CatchingUpStepsThroughAllTheElapsedTimeInBoundedSteps) {
  struct Case {
    const char* name;
    double until;         // clock value when catching up; the baseline is 10.0
    std::uint64_t steps;  // equal steps of at most 0.05 s
  };
  const Case cases[] = {
      {"0.3 s in six steps of 0.05 s", 10.3, 6},
      {"0.12 s in three steps of 0.04 s", 10.12, 3},
      {"a short interval in one step", 10.01, 1},
      {"no time, no step", 10.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = 10.0;
    attachFresh();
    platform.setSimulationEnabled(true);
    now = c.until;
    EXPECT_EQ(platform.catchUpSimulation(), c.steps);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_NEAR(leftTravel(), (c.until - 10.0) * 2, 1e-5f);  // 2 rad/s for all the time
    // A read right after it finds nothing left to step.
    platform.analogRead(0);
    EXPECT_EQ(steps(), c.steps);
  }
}

TEST_F(PlatformSimulation, CatchingUpLeavesADisabledSimulationAlone) {
  now = 11.0;
  EXPECT_EQ(platform.catchUpSimulation(), 0u);
  EXPECT_EQ(leftTravel(), 0.0f);
}

}  // namespace
}  // namespace libtern::hal
