// FeedforwardController::calculate and the MotorCalibration defaults.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "libtern/foundation/Feedforward.hpp"
#include "libtern/foundation/MotorCalibration.hpp"

namespace {

using libtern::foundation::Feedforward;
using libtern::foundation::FeedforwardController;
using libtern::foundation::MotorCalibration;

// Pins down the feedforward output as a static term signed by velocity, plus one term proportional
// to velocity and one to acceleration. A table of cases covers signs and zeros, and further tests
// cover non-finite input, default coefficients, replacing the config and the calibration defaults.
struct CalculateCase {
  const char* name;
  double velocity, acceleration, expected;
};

TEST(FeedforwardCalculate, StaticTermFollowsTheSignOfVelocity) {
  const FeedforwardController ff(Feedforward{0.5, 2.0, 0.1});
  // With coefficients 0.5, 2.0 and 0.1, "backward" gives -0.5 - 2.0 = -2.5, and "both terms" gives
  // 0.5 + 4.0 - 0.3 = 4.2.
  const CalculateCase cases[] = {
      {"forward", 1.0, 0.0, 2.5},
      {"backward", -1.0, 0.0, -2.5},
      // Acceleration alone never brings in the static term.
      {"standstill accelerating", 0.0, 10.0, 1.0},
      {"negative zero", -0.0, 0.0, 0.0},
      // No deadband: the full kS at any non-zero speed.
      {"tiny forward", 1e-9, 0.0, 0.5 + 2e-9},
      {"tiny backward", -1e-300, 0.0, -0.5},
      {"both terms", 2.0, -3.0, 0.5 + 4.0 - 0.30000000000000004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tolerates a few units in the last place, and takes -0.0 and 0.0 as equal.
    EXPECT_DOUBLE_EQ(c.expected, ff.calculate(c.velocity, c.acceleration));
  }
}

TEST(FeedforwardCalculate, NonFinite) {
  const FeedforwardController ff(Feedforward{0.5, 2.0, 0.1});
  EXPECT_TRUE(std::isnan(ff.calculate(std::numeric_limits<double>::quiet_NaN(), 0.0)));
  EXPECT_TRUE(std::isnan(ff.calculate(1.0, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(std::numeric_limits<double>::infinity(),
            ff.calculate(std::numeric_limits<double>::infinity(), 0.0));
}

// Limited to finite inputs because zero times infinity is NaN, not zero.
TEST(FeedforwardCalculate, DefaultIsZeroForFiniteInputs) {
  const FeedforwardController ff;
  for (double v : {-1e6, -1.0, -0.0, 0.0, 1e-12, 3.0}) {
    EXPECT_EQ(0.0, ff.calculate(v, 7.0)) << v;
  }
}

TEST(FeedforwardController, ConfigIsACopyThatCanBeReplaced) {
  Feedforward coefficients{0.0, 1.0, 0.0};
  FeedforwardController ff(coefficients);
  coefficients.kV = 5.0;
  // Still 1.0 * 2.0: the caller's later change to kV must not reach the controller. Once config is
  // assigned, the result is 5.0 * 2.0 = 10.
  EXPECT_EQ(2.0, ff.calculate(2.0, 0.0));
  ff.config = coefficients;
  EXPECT_EQ(10.0, ff.calculate(2.0, 0.0));
}

TEST(MotorCalibration, Defaults) {
  // The conversion factor is compared by bit pattern, so even a change in its last bit fails the
  // test.
  const MotorCalibration calibration;
  // pi / 720 in double precision.
  EXPECT_EQ(0x3f71df46a2529d39u, std::bit_cast<std::uint64_t>(calibration.ticks_to_rad));
  EXPECT_EQ(0.5, calibration.vel_lpf_alpha);
  EXPECT_FALSE(calibration.pid.has_value());
}

}  // namespace
