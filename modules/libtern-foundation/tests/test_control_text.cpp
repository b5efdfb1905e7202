// The number format shared by all text forms, and the text form of every value record.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libtern/foundation/Feedforward.hpp"
#include "libtern/foundation/Geometry.hpp"
#include "libtern/foundation/MotorCalibration.hpp"
#include "libtern/foundation/Pid.hpp"
#include "libtern/foundation/detail/NumberFormat.hpp"

namespace {

namespace lf = libtern::foundation;
using lf::detail::format_number;

struct NumberCase {
  double value;
  const char* expected;
};

TEST(NumberFormat, WritesSixSignificantDigitsInGeneralNotation) {
  const NumberCase cases[] = {
      // Integral values lose the decimal point and trailing zeros.
      {1.0, "1"},
      {0.0, "0"},
      {-10.0, "-10"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      // Fractions are cut to six significant digits, then trailing zeros go.
      {0.01, "0.01"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.333333"},
      {2.0 / 3.0, "0.666667"},
      {0.000123456789, "0.000123457"},
      {0.0001, "0.0001"},
      {3.14159265358979, "3.14159"},
      {0.004363323129985824, "0.00436332"},
      // Exponent notation below 1e-4 and from 1e6 on; the exponent has a sign and two digits.
      {1e-5, "1e-05"},
      {1e-7, "1e-07"},
      {2e6, "2e+06"},
      {1234567.0, "1.23457e+06"},
      {999999.5, "1e+06"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
      // Signs, including negative zero.
      {-0.0, "-0"},
      {-0.25, "-0.25"},
      // Non-finite values as the C library writes them.
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
      // A single-precision value widened to double keeps its own digits.
      {static_cast<double>(0.1f), "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, format_number(c.value));
  }
}

TEST(NumberFormat, MatchesADefaultStream) {
  // Random bit patterns cover every exponent and the rounding of the sixth digit.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    std::ostringstream stream;
    stream << value;
    ASSERT_EQ(stream.str(), format_number(value)) << std::bit_cast<std::uint64_t>(value);
  }
  // Values around the switch between fixed and exponent notation and around rounding carries.
  for (int exponent = -8; exponent <= 8; ++exponent) {
    for (double mantissa : {1.0, 9.999994, 9.999995, 9.9999951, 5.0000005}) {
      const double value = mantissa * std::pow(10.0, exponent);
      std::ostringstream stream;
      stream << value;
      EXPECT_EQ(stream.str(), format_number(value)) << value;
    }
  }
}

TEST(NumberFormat, AppendsToExistingText) {
  std::string out = "x=";
  lf::detail::append_number(out, 1.5);
  EXPECT_EQ("x=1.5", out);
}

TEST(TextForms, Records) {
  struct Case {
    std::string actual;
    const char* expected;
  };
  lf::Pose pose;
  pose.position = Eigen::Vector3f(1.5f, -2.0f, 0.25f);
  pose.heading = 0.75f;
  lf::Pose tenth;
  tenth.heading = 0.1f;
  const Case cases[] = {
      {lf::to_string(lf::PidGains{}), "PidGains(kp=1, ki=0, kd=0)"},
      {lf::to_string(lf::PidGains{2.5, -1.0 / 3.0, 1e-7}),
       "PidGains(kp=2.5, ki=-0.333333, kd=1e-07)"},
      {lf::to_string(lf::PidConfig{}),
       "PidConfig(kp=1, ki=0, kd=0, integral_max=10, integral_deadband=0.01, "
       "derivative_lpf_alpha=0.1, output_min=-10, output_max=10)"},
      {lf::to_string(lf::PidConfig{1, 2, 3, 4, 5, 6, 7, 8}),
       "PidConfig(kp=1, ki=2, kd=3, integral_max=4, integral_deadband=5, "
       "derivative_lpf_alpha=6, output_min=7, output_max=8)"},
      {lf::to_string(lf::Feedforward{}), "Feedforward(kS=0, kV=0, kA=0)"},
      {lf::to_string(lf::Feedforward{0.5, 2e6, -0.0}), "Feedforward(kS=0.5, kV=2e+06, kA=-0)"},
      {lf::to_string(lf::MotorCalibration{}),
       "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, pid=None)"},
      {lf::to_string(lf::MotorCalibration{.pid = lf::PidGains{}}),
       "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, "
       "pid=PidGains(kp=1, ki=0, kd=0))"},
      {lf::to_string(lf::ChassisVelocity{}), "ChassisVelocity(vx=0, vy=0, wz=0)"},
      {lf::to_string(lf::ChassisVelocity{1, -2.5, 1e-5}),
       "ChassisVelocity(vx=1, vy=-2.5, wz=1e-05)"},
      {lf::to_string(lf::Pose{}), "Pose(position=[0, 0, 0], heading=0)"},
      {lf::to_string(pose), "Pose(position=[1.5, -2, 0.25], heading=0.75)"},
      // The float nearest 0.1 still rounds to 0.1 at six digits.
      {lf::to_string(tenth), "Pose(position=[0, 0, 0], heading=0.1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.actual);
  }
}

}  // namespace
