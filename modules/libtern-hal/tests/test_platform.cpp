// Reads of stored port values through the mock platform: the 11 x value plus noise response,
// clamping, the port range, and the checks on the platform's own setters; long sleeps and
// catch-ups that other threads and interruptions get through; a process that exits while a
// thread still reads and sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Time.hpp"

namespace libtern::hal {
namespace {

// Every reading seen in `count` reads of `port`.
std::set<int> readingsOf(MockPlatform& platform, std::uint8_t port, int count) {
  std::set<int> seen;
  for (int i = 0; i < count; ++i) {
    seen.insert(platform.analogRead(port));
  }
  return seen;
}

TEST(MockPlatformRead, StoredValueReadsElevenTimesItWithTenTimesTheNoise) {
  struct Case {
    const char* name;
    std::uint16_t stored;
    std::set<int> readings;
  };
  // The noise term 10 x n has deviation 0.1, so a reading falls on the integer 11 x value or the
  // one below it (truncation), and never reaches the next integer up.
  const Case cases[] = {
      {"0: negative noise clamps, positive noise truncates to 0", 0, {0}},
      {"50 reads 550 or, with negative noise, 549", 50, {549, 550}},
      {"92 stays below the clamp", 92, {1011, 1012}},
      {"93 is 1023 exactly: negative noise gives 1022", 93, {1022, 1023}},
      {"512, the default, is far above the clamp", 512, {1023}},
      {"the largest stored value clamps too", 65535, {1023}},
  };
  auto& platform = MockPlatform::instance();
  constexpr int kPort = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.setAnalogValue(kPort, c.stored);
    EXPECT_EQ(platform.analogValue(kPort), c.stored);
    // With 400 reads, each of two equally likely readings is missed with probability 2^-400.
    EXPECT_EQ(readingsOf(platform, kPort, 400), c.readings);
  }
  platform.setAnalogValue(kPort, 512);
}

TEST(MockPlatformRead, PortsSixAndAboveReadZero) {
  auto& platform = MockPlatform::instance();
  for (const int port : {6, 7, 100, 255}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(platform.analogRead(static_cast<std::uint8_t>(port)), 0);
  }
}

TEST(MockPlatformRead, PortsReadTheirOwnStoredValue) {
  auto& platform = MockPlatform::instance();
  platform.setAnalogValue(1, 0);
  platform.setAnalogValue(2, 50);
  EXPECT_EQ(readingsOf(platform, 1, 50), std::set<int>{0});
  EXPECT_EQ(readingsOf(platform, 2, 50), (std::set<int>{549, 550}));
  platform.setAnalogValue(1, 512);
  platform.setAnalogValue(2, 512);
}

TEST(MockPlatformSetters, RefuseBadArguments) {
  auto& platform = MockPlatform::instance();
  for (const int port : {-1, 6, 255}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(platform.setAnalogValue(port, 1), std::out_of_range);
    EXPECT_THROW(platform.analogValue(port), std::out_of_range);
  }
  // A step that is not positive would be handed to the simulation as is.
  for (const float step : {0.0f, -0.05f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(step);
    EXPECT_THROW(platform.setMaxSimStep(step), std::invalid_argument);
  }
}

TEST(MockPlatformSetters, WithSimulationReportsWhenNoneIsAttached) {
  auto& platform = MockPlatform::instance();
  platform.attachSimulation(nullptr);
  bool called = false;
  EXPECT_FALSE(platform.withSimulation([&called](sim::Simulation&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(DefaultSimClock, CountsSecondsForward) {
  const double first = defaultSimClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double second = defaultSimClock();
  EXPECT_GE(first, 0.0);
  EXPECT_GE(second - first, 0.019);
  EXPECT_LT(second - first, 60.0);
}

// What the interruption checks below throw, and when.
struct Interrupted {};
std::atomic<int> checks{0};
std::atomic<int> checksBeforeInterrupting{0};
std::atomic<bool> interruptWhenAsked{false};

void countingCheck() {
  if (++checks > checksBeforeInterrupting) {
    throw Interrupted{};
  }
}

void checkWhenAsked() {
  ++checks;
  if (interruptWhenAsked) {
    throw Interrupted{};
  }
}

// Installs an interruption check for one test and removes it after.
class Interruption : public ::testing::Test {
 protected:
  void SetUp() override {
    checks = 0;
    interruptWhenAsked = false;
  }
  void TearDown() override {
    setInterruptionCheck(nullptr);
    auto& platform = MockPlatform::instance();
    platform.attachSimulation(nullptr);
    platform.setSimulationEnabled(false);
    platform.followTimeSource();
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Interruption, RealSleepsCheckBetweenSlicesAndStopWhenInterrupted) {
  setInterruptionCheck(&countingCheck);
  checksBeforeInterrupting = 1'000'000;
  // Slices of 20 ms end at one deadline, and the last is not followed by a check: five slices'
  // worth check four times, or fewer when a busy machine let the sleeps overrun.
  const auto start = std::chrono::steady_clock::now();
  sleepRealNanoseconds(5 * kInterruptionIntervalNanoseconds);
  EXPECT_GE(checks, 1);
  EXPECT_LE(checks, 4);
  EXPECT_GE(secondsSince(start), 0.1);

  // An hour's sleep ends at the third check.
  checks = 0;
  checksBeforeInterrupting = 2;
  EXPECT_THROW(timeSource().sleepNanoseconds(3'600'000'000'000), Interrupted);
  EXPECT_EQ(checks, 3);
}

// A catch-up of days of simulated time: a reading thread gets the simulation between slices, and
// the interruption that follows ends the catch-up with the steps taken so far.
TEST_F(Interruption, LongCatchUpLetsReadersInAndEndsWhenInterrupted) {
  auto& platform = MockPlatform::instance();
  auto simulation = std::make_unique<sim::Simulation>();
  simulation->motorCommands = {2, 2, 0, 0};
  simulation->sensors[0] = sim::SimSensor{sim::kFloorSensor, 0, 0, 0, 0};
  simulation->trajectoryCapacity = 16;
  double now = 0.0;
  platform.setSimulationClock([&now] { return now; });
  platform.attachSimulation(std::move(simulation));
  platform.setSimulationEnabled(true);
  setInterruptionCheck(&checkWhenAsked);
  now = 1e7;  // 2e8 steps of 0.05 s: far longer than this test may take

  double longestRead = 0.0;
  std::thread reader([&] {
    // Lets the catch-up take the simulation first.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 50; ++i) {
      const auto start = std::chrono::steady_clock::now();
      platform.analogRead(0);
      longestRead = std::max(longestRead, secondsSince(start));
    }
    interruptWhenAsked = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(platform.catchUpSimulation(), Interrupted);
  reader.join();

  // A read waits one slice of stepping; the whole catch-up would take minutes.
  EXPECT_LT(longestRead, 1.0);
  EXPECT_LT(secondsSince(start), 30.0);
  double simulated = 0.0;
  platform.withSimulation([&simulated](sim::Simulation& s) { simulated = s.time; });
  EXPECT_GT(simulated, 0.0);
  EXPECT_LT(simulated, 1e7 / 2);
  // The time not stepped is not owed: a later catch-up finds nothing to do.
  setInterruptionCheck(nullptr);
  EXPECT_EQ(platform.catchUpSimulation(), 0u);
}

// The platform is never destroyed: a thread may still use it while the process exits.
static_assert(!std::is_destructible_v<MockPlatform>);

TEST(MockPlatformExit, AThreadStillReadingAndSleepingFindsEverythingInPlaceAsTheProcessExits) {
  // std::exit runs the static destructors while the thread goes on with the platform and the
  // time source (the sanitizer build reports a use after free, a destroyed source calls a pure
  // virtual function). A fresh process, not a fork of this one: a fork carries the objects of
  // threads it does not have (logging's flusher, which exit would join).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> running{false};
        std::thread([&running] {
          auto& platform = MockPlatform::instance();
          for (;;) {
            platform.analogRead(0);
            platform.catchUpSimulation();
            timeSource().sleepNanoseconds(1000);
            running.store(true);
          }
        }).detach();
        while (!running.load()) {
          std::this_thread::yield();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace libtern::hal
