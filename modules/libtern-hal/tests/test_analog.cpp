// The analog port check, the registry of ports in use with its shared-port warning, and reads
// through AnalogSensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/analog/Analog.hpp"
#include "logging/testing.hpp"

namespace libtern::hal::analog {
namespace {

using ::logging::testing::LogCapture;

// Counts exact matches of the whole message, not substrings. The messages are held in one local so
// that both iterators belong to the same container.
int countMessage(const LogCapture& capture, const std::string& message) {
  const auto messages = capture.messages();
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

TEST(AnalogSensorPort, AcceptsZeroToFiveOnly) {
  for (const int port : {0, 5}) {
    SCOPED_TRACE(port);
    AnalogSensor sensor(port);
    EXPECT_EQ(sensor.port, port);
  }
  // Negative numbers are large as unsigned numbers, so one comparison refuses both ends.
  for (const int port : {6, -1, 256, INT_MAX, INT_MIN}) {
    // 256 would turn into 0, an accepted port, if the number were cut to eight bits before the
    // check.
    SCOPED_TRACE(port);
    // Catching by hand lets the text be compared too; any other exception type escapes the loop
    // and fails the test.
    try {
      AnalogSensor sensor(port);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Port number out of range");
    }
  }
}

TEST(AnalogPortRegistry, SharedPortWarnsOnceAndAnyOwnerFreesIt) {
  LogCapture capture;
  const std::string warning = "Analog port 2 is already in use!";
  auto first = std::make_unique<AnalogSensor>(2);
  EXPECT_EQ(countMessage(capture, warning), 0);

  auto second = std::make_unique<AnalogSensor>(2);
  // Must be fatal: without a match, find_if below returns end(), which is then dereferenced.
  ASSERT_EQ(countMessage(capture, warning), 1);
  const auto lines = capture.lines();
  const auto line =
      std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == warning; });
  EXPECT_EQ(line->level, ::logging::Level::warn);
  EXPECT_TRUE(line->source.ends_with("Analog.cpp")) << line->source;

  // The registry does not count owners: destroying either sensor frees the port.
  first.reset();
  // Drops the earlier warning, so the count below covers only `third`, built while `second` is
  // still alive on port 2.
  capture.clear();
  AnalogSensor third(2);
  EXPECT_EQ(countMessage(capture, warning), 0);
}

TEST(AnalogPortRegistry, RefusedPortClaimsNothing) {
  LogCapture capture;
  EXPECT_THROW(AnalogSensor(6), std::out_of_range);
  // Claims directly, without a sensor: a warning here would mean that the constructor that threw
  // had left port 6 claimed.
  claimAnalogPort(6);
  EXPECT_EQ(countMessage(capture, "Analog port 6 is already in use!"), 0);
  releaseAnalogPort(6);
}

TEST(AnalogPortRegistry, ReleaseOfAFreePortIsHarmless) {
  LogCapture capture;
  releaseAnalogPort(3);
  // If releases were counted below zero, the one above would give -1, the two claims 0 and 1, and
  // no warning would come.
  claimAnalogPort(3);
  claimAnalogPort(3);
  EXPECT_EQ(countMessage(capture, "Analog port 3 is already in use!"), 1);
  releaseAnalogPort(3);
  releaseAnalogPort(3);
  capture.clear();
  claimAnalogPort(3);
  EXPECT_EQ(countMessage(capture, "Analog port 3 is already in use!"), 0);
  // Claims outlive the test body, so the port is given back for later tests.
  releaseAnalogPort(3);
}

TEST(AnalogSensorRead, ReadsItsPortThroughThePlatform) {
  auto& platform = MockPlatform::instance();
  AnalogSensor sensor(1);
  platform.setAnalogValue(1, 50);
  // Either of two neighbouring values is accepted, so one read would say little; each of the
  // twenty must fit.
  for (int i = 0; i < 20; ++i) {
    const int reading = sensor.read();
    EXPECT_TRUE(reading == 549 || reading == 550) << reading;
  }
  platform.setAnalogValue(1, 512);
  EXPECT_EQ(sensor.read(), 1023);
}

}  // namespace
}  // namespace libtern::hal::analog
