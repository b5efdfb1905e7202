// Reads of stored port values through the mock platform: the 11 x value plus noise response,
// clamping, the port range, and the checks on the platform's own setters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "libtern/hal/MockPlatform.hpp"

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

}  // namespace
}  // namespace libtern::hal
