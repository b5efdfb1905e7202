// PidController::update step by step, the clamp rule, reset and set_gains.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtern/foundation/Pid.hpp"

namespace {

using libtern::foundation::clamp;
using libtern::foundation::PidConfig;
using libtern::foundation::PidController;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Expects `actual` to equal `expected` exactly, NaN matching NaN.
void ExpectSame(double expected, double actual, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " is " << actual << ", expected NaN";
  } else {
    EXPECT_DOUBLE_EQ(expected, actual) << what;
  }
}

struct ClampCase {
  const char* name;
  double v, lo, hi, expected;
};

TEST(Clamp, UpperBoundTestedFirst) {
  // clang-format off
  const ClampCase cases[] = {
      // Ordinary bounds.
      {"inside", 0.5, 0.0, 1.0, 0.5},
      {"above", 2.0, 0.0, 1.0, 1.0},
      {"below", -2.0, 0.0, 1.0, 0.0},
      {"on upper bound", 1.0, 0.0, 1.0, 1.0},
      {"on lower bound", 0.0, 0.0, 1.0, 0.0},
      // Crossed bounds (lo > hi): above hi gives hi, everything else lo.
      {"crossed, above hi", 10.0, 5.0, -5.0, -5.0},
      {"crossed, between", 0.0, 5.0, -5.0, -5.0},
      {"crossed, on hi", -5.0, 5.0, -5.0, 5.0},
      {"crossed, below both", -10.0, 5.0, -5.0, 5.0},
      // NaN passes through; a NaN bound never compares true.
      {"nan value", kNaN, 0.0, 1.0, kNaN},
      {"nan bounds", 3.0, kNaN, kNaN, 3.0},
      {"infinite value", std::numeric_limits<double>::infinity(), -1.0, 1.0, 1.0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSame(c.expected, clamp(c.v, c.lo, c.hi), "clamp");
  }
}

/// One call of update and what it must give; NaN in `integral`/`derivative` means NaN.
struct Step {
  double error, dt;
  double output, integral, derivative;
};

struct UpdateCase {
  const char* name;
  PidConfig config;
  std::vector<Step> steps;
};

PidConfig Config(double kp, double ki, double kd, double integral_max = 10.0,
                 double integral_deadband = 0.01, double alpha = 0.1, double output_min = -10.0,
                 double output_max = 10.0) {
  return PidConfig{kp, ki, kd, integral_max, integral_deadband, alpha, output_min, output_max};
}

// Update sequences with their expected results, the arithmetic written out.
// clang-format off
const std::vector<UpdateCase> kUpdateCases = {
    // The first update has no derivative; integral grows by error*dt.
    {"default, two updates", PidConfig{},
     {{1.0, 0.1, 1.0, 0.1, 0.0}, {1.0, 0.1, 1.0, 0.2, 0.0}}},
    // All three terms: out = (kp e + ki I) + kd D, D = raw a + (1 - a) D.
    {"all terms", Config(2.0, 0.5, 0.25, 10.0, 0.01, 0.5, -100.0, 100.0),
     {{1.0, 0.5, 2.0 + 0.5 * 0.5, 0.5, 0.0},
      // raw (3 - 1) / 0.5 = 4, D = 4 * 0.5 + 0.5 * 0 = 2, I = 0.5 + 1.5 = 2.
      {3.0, 0.5, 6.0 + 0.5 * 2.0 + 0.25 * 2.0, 2.0, 2.0},
      // raw (1 - 3) / 0.5 = -4, D = -2 + 1 = -1, I = 2 + 0.5 = 2.5.
      {1.0, 0.5, 2.0 + 0.5 * 2.5 + 0.25 * -1.0, 2.5, -1.0}}},
    // dt <= 0 returns 0 and changes nothing: the next accepted update is still the first.
    {"non-positive dt keeps the fresh state",
     Config(1.0, 1.0, 1.0, 10.0, 0.01, 1.0, -100.0, 100.0),
     {{5.0, 0.0, 0.0, 0.0, 0.0}, {5.0, -0.01, 0.0, 0.0, 0.0},
      {1.0, 0.1, 1.0 + 0.1, 0.1, 0.0}, {1.0, -1.0, 0.0, 0.1, 0.0},
      // raw (2 - 1) / 0.1 = 10, alpha 1: D = 10.
      {2.0, 0.1, 2.0 + 0.3 + 10.0, 0.1 + 0.2, 10.0}}},
    // The previous error is stored on the first update too: raw is 0 on the second.
    {"prev_error set by the first update", Config(0.0, 0.0, 1.0, 10.0, 0.01, 1.0),
     {{3.0, 1.0, 0.0, 3.0, 0.0}, {3.0, 1.0, 0.0, 6.0, 0.0}}},
    // |error| equal to the deadband does not integrate, just above it does. The derivative
    // is computed whether kd uses it or not (alpha 1: the raw difference quotient).
    {"deadband boundary", Config(0.0, 1.0, 0.0, 10.0, 0.01, 1.0),
     {{0.01, 1.0, 0.0, 0.0, 0.0}, {-0.01, 1.0, 0.0, 0.0, -0.02},
      {0.0100001, 1.0, 0.0100001, 0.0100001, 0.0200001}}},
    // Inside the deadband the integral neither grows nor decays.
    {"deadband holds the integral", Config(0.0, 1.0, 0.0, 10.0, 0.5),
     {{1.0, 1.0, 1.0, 1.0, 0.0}, {0.2, 1.0, 1.0, 1.0, -0.08}, {-0.5, 1.0, 1.0, 1.0, -0.142}}},
    // The integral is limited symmetrically to +-integral_max.
    {"integral limit", Config(0.0, 1.0, 0.0, 10.0, 0.01, 0.1, -100.0, 100.0),
     {{100.0, 1.0, 10.0, 10.0, 0.0}, {100.0, 1.0, 10.0, 10.0, 0.0},
      {-100.0, 1.0, -10.0, -10.0, -20.0}, {-100.0, 1.0, -10.0, -10.0, -18.0}}},
    // The output saturates exactly at the limits.
    {"output limits", Config(100.0, 0.0, 0.0),
     {{5.0, 0.1, 10.0, 0.5, 0.0}, {-5.0, 0.1, -10.0, 0.0, -10.0}}},
    // Crossed output limits: above output_max gives output_max, all else output_min.
    {"crossed output limits", Config(1.0, 0.0, 0.0, 10.0, 0.01, 0.1, 5.0, -5.0),
     {{10.0, 0.1, -5.0, 1.0, 0.0}, {0.0, 0.1, -5.0, 1.0, -10.0}, {-10.0, 0.1, 5.0, 0.0, -19.0}}},
    // alpha above 1 acts as 1 (no filtering), below 0 as 0 (derivative frozen).
    {"alpha 2 acts as 1", Config(0.0, 0.0, 1.0, 10.0, 0.01, 2.0),
     {{0.0, 0.5, 0.0, 0.0, 0.0}, {1.0, 0.5, 2.0, 0.5, 2.0}, {1.0, 0.5, 0.0, 1.0, 0.0}}},
    {"alpha -0.5 acts as 0", Config(0.0, 0.0, 1.0, 10.0, 0.01, -0.5),
     {{0.0, 0.5, 0.0, 0.0, 0.0}, {1.0, 0.5, 0.0, 0.5, 0.0}}},
    {"alpha 0.1 filters", Config(0.0, 0.0, 1.0, 10.0, 0.01, 0.1),
     {{0.0, 0.5, 0.0, 0.0, 0.0}, {1.0, 0.5, 0.2, 0.5, 0.2},
      // raw 0, D = 0.9 * 0.2.
      {1.0, 0.5, 0.18, 1.0, 0.18}}},
    // NaN error: the deadband test is false, so the integral is untouched; the output is NaN
    // and the next derivative takes the NaN in and keeps it.
    {"nan error", Config(1.0, 1.0, 1.0, 10.0, 0.01, 0.5, -100.0, 100.0),
     {{1.0, 1.0, 2.0, 1.0, 0.0}, {kNaN, 1.0, kNaN, 1.0, kNaN}, {1.0, 1.0, kNaN, 2.0, kNaN}}},
    // NaN dt passes the dt check; the integral becomes NaN and stays.
    {"nan dt", Config(1.0, 1.0, 0.0),
     {{1.0, kNaN, kNaN, kNaN, 0.0}, {1.0, 1.0, kNaN, kNaN, 0.0}}},
};
// clang-format on

TEST(PidUpdate, Sequences) {
  for (const auto& c : kUpdateCases) {
    SCOPED_TRACE(c.name);
    PidController pid(c.config);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      ExpectSame(s.output, pid.update(s.error, s.dt), "output");
      ExpectSame(s.integral, pid.integral(), "integral");
      ExpectSame(s.derivative, pid.derivative(), "derivative");
    }
  }
}

TEST(PidUpdate, OutputAddsInSpecifiedOrder) {
  // Terms p = 1e16, i = 1, d = 1 (the spacing of doubles at 1e16 is 2): (p + i) + d rounds
  // twice back to 1e16, where p + (i + d) would give 1e16 + 2. The integral limit of 1 pins i,
  // and the error step of 2 over dt 2 with alpha 1 gives d = 1.
  PidController pid(Config(1.0, 1.0, 1.0, 1.0, 0.0, 1.0, -1e300, 1e300));
  pid.update(1e16 - 2.0, 2.0);
  EXPECT_EQ(1e16, pid.update(1e16, 2.0));
  EXPECT_EQ(1.0, pid.integral());
  EXPECT_EQ(1.0, pid.derivative());
}

TEST(PidSetGains, KeepsStateAndChangesNextUpdate) {
  PidController pid(Config(1.0, 1.0, 0.0, 10.0, 0.01, 0.1, -100.0, 100.0));
  EXPECT_DOUBLE_EQ(2.0, pid.update(1.0, 1.0));
  pid.set_gains(0.0, 2.0, 0.0);
  EXPECT_DOUBLE_EQ(1.0, pid.integral());
  // The new ki applies to the integral accumulated so far plus this step: 2 * 2.
  EXPECT_DOUBLE_EQ(4.0, pid.update(1.0, 1.0));
}

TEST(PidReset, ClearsStateKeepsGains) {
  PidController pid(Config(1.0, 1.0, 1.0, 10.0, 0.01, 1.0, -100.0, 100.0));
  pid.update(1.0, 1.0);
  pid.update(3.0, 1.0);
  pid.set_gains(2.0, 0.0, 1.0);
  ASSERT_NE(0.0, pid.integral());
  ASSERT_NE(0.0, pid.derivative());
  pid.reset();
  EXPECT_EQ(0.0, pid.integral());
  EXPECT_EQ(0.0, pid.derivative());
  // A first update again (no derivative although the error jumped), with kp 2 from set_gains.
  EXPECT_DOUBLE_EQ(10.0, pid.update(5.0, 1.0));
  EXPECT_EQ(0.0, pid.derivative());
  // The previous error after reset is this update's 5, not the 3 from before.
  EXPECT_DOUBLE_EQ(10.0 + 0.0, pid.update(5.0, 1.0));
}

TEST(PidController, CopyCopiesTheWholeState) {
  PidController pid(Config(1.0, 1.0, 1.0, 10.0, 0.01, 1.0, -100.0, 100.0));
  pid.update(1.0, 1.0);
  PidController copy = pid;
  EXPECT_EQ(pid.update(2.0, 1.0), copy.update(2.0, 1.0));
  EXPECT_EQ(pid.derivative(), copy.derivative());
}

}  // namespace
