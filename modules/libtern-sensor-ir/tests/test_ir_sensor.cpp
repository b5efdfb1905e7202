// IRSensor with scripted readings: the classification tables, calibration by clustering with its
// messages, and the clustering itself against a plain implementation of its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../src/Clustering.hpp"
#include "libtern/sensors/ir/IRSensor.hpp"
#include "logging/testing.hpp"

namespace libtern::sensors::ir {
namespace {

using ::logging::Level;
using ::logging::testing::LogCapture;

// Returns the scripted readings in turn (the last one repeats) and counts the reads.
class ScriptedIRSensor final : public IRSensor {
 public:
  using IRSensor::IRSensor;
  std::uint16_t read() override {
    ++reads;
    const std::uint16_t r = script.at(std::min(next, script.size() - 1));
    ++next;
    return r;
  }
  void play(std::vector<std::uint16_t> readings) {
    script = std::move(readings);
    next = 0;
    reads = 0;
  }
  int reads = 0;

 private:
  std::vector<std::uint16_t> script{0};
  std::size_t next = 0;
};

TEST(IRSensorClassification, ThresholdTable) {
  struct Case {
    const char* name;
    float black, white;
    std::uint16_t reading;
    bool onBlack, onWhite;
    float pBlack, pWhite;
  };
  // clang-format off
  const Case cases[] = {
      // A new sensor has both thresholds at 0: anything positive is black.
      {"initial, full scale", 0, 0, 1023, true, false, 1.0f, 0.0f},
      {"initial, zero is neither", 0, 0, 0, false, false, 0.0f, 1.0f},
      // Linear between the thresholds; the judgements are strict at both ends.
      {"midway", 800, 200, 500, false, false, 0.5f, 0.5f},
      {"a quarter", 800, 200, 350, false, false, 0.25f, 0.75f},
      {"at white", 800, 200, 200, false, false, 0.0f, 1.0f},
      {"below white", 800, 200, 199, false, true, 0.0f, 1.0f},
      {"at black", 800, 200, 800, false, false, 1.0f, 0.0f},
      {"above black", 800, 200, 801, true, false, 1.0f, 0.0f},
      // Equal thresholds: the white test comes first, so the threshold itself is white.
      {"equal, at the threshold", 500, 500, 500, false, false, 0.0f, 1.0f},
      {"equal, above", 500, 500, 501, true, false, 1.0f, 0.0f},
      // Inverted thresholds never divide; between them both judgements hold.
      {"inverted, between", 200, 800, 500, true, true, 0.0f, 1.0f},
      {"inverted, above both", 200, 800, 900, true, false, 1.0f, 0.0f},
      {"inverted, below both", 200, 800, 100, false, true, 0.0f, 1.0f},
  };
  // clang-format on
  ScriptedIRSensor sensor(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sensor.setCalibration(c.black, c.white);
    EXPECT_EQ(sensor.blackThreshold, c.black);
    EXPECT_EQ(sensor.whiteThreshold, c.white);
    sensor.play({c.reading});
    EXPECT_EQ(sensor.isOnBlack(), c.onBlack);
    EXPECT_EQ(sensor.isOnWhite(), c.onWhite);
    EXPECT_EQ(sensor.probabilityOfBlack(), c.pBlack);
    EXPECT_EQ(sensor.probabilityOfWhite(), c.pWhite);
    EXPECT_EQ(sensor.reads, 4);
  }
}

TEST(IRSensorClassification, EveryCallTakesItsOwnReading) {
  ScriptedIRSensor sensor(0);
  sensor.setCalibration(800, 200);
  sensor.play({100, 900, 500, 650});
  EXPECT_FALSE(sensor.isOnBlack());
  EXPECT_TRUE(sensor.isOnBlack());
  EXPECT_EQ(sensor.probabilityOfBlack(), 0.5f);
  EXPECT_EQ(sensor.probabilityOfWhite(), 0.25f);
  EXPECT_EQ(sensor.reads, 4);
}

TEST(IRSensorClassification, NaNThresholdsJudgeNothing) {
  ScriptedIRSensor sensor(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  sensor.setCalibration(nan, nan);
  sensor.play({500});
  EXPECT_FALSE(sensor.isOnBlack());
  EXPECT_FALSE(sensor.isOnWhite());
}

struct CalibrationCase {
  const char* name;
  std::vector<float> values;
  bool ok;
  float white, black;  // thresholds after the call
  Level level;
  std::string message;
};

std::vector<float> relativeShape(int middle) {
  std::vector<float> values{0.0f};
  values.insert(values.end(), middle, 1600.0f);
  values.insert(values.end(), middle, 2400.0f);
  values.push_back(4000.0f);
  return values;
}

// Thresholds held before each call, to show that a failure leaves them alone.
constexpr float kOldWhite = 222.0f;
constexpr float kOldBlack = 777.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const std::string kNonFinite = "Calibration aborted: readings contain NaN or infinite values.";

TEST(IRSensorCalibrate, OutcomesThresholdsAndMessages) {
  // clang-format off
  const CalibrationCase cases[] = {
      {"no readings", {}, false, kOldWhite, kOldBlack, Level::warn,
       "Calibration aborted: no values provided."},
      {"all equal", std::vector<float>(10, 512.0f), false, kOldWhite, kOldBlack, Level::warn,
       "Calibration aborted: insufficient sensor range (0.000000)."},
      {"range 499", {100, 599}, false, kOldWhite, kOldBlack, Level::warn,
       "Calibration aborted: insufficient sensor range (499.000000)."},
      // A range from 500 to below 700 passes the range test and always fails the separation.
      {"range 500", {100, 600}, false, kOldWhite, kOldBlack, Level::warn,
       "Calibration aborted: centroids too close (white=100.000000, black=600.000000, "
       "separation=500.000000, range=500.000000)."},
      {"two clean groups", {100, 100, 900, 900}, true, 100, 900, Level::info,
       "Calibration successful (port 0): whiteThreshold=100.000000, blackThreshold=900.000000, "
       "separation=800.000000, range=800.000000"},
      {"order does not matter", {900, 100, 100, 900}, true, 100, 900, Level::info,
       "Calibration successful (port 0): whiteThreshold=100.000000, blackThreshold=900.000000, "
       "separation=800.000000, range=800.000000"},
      {"group means", {0, 10, 1000, 1010}, true, 5, 1005, Level::info,
       "Calibration successful (port 0): whiteThreshold=5.000000, blackThreshold=1005.000000, "
       "separation=1000.000000, range=1010.000000"},
      {"lopsided groups", {0, 0, 0, 0, 1000}, true, 0, 1000, Level::info,
       "Calibration successful (port 0): whiteThreshold=0.000000, blackThreshold=1000.000000, "
       "separation=1000.000000, range=1000.000000"},
      // 500 is as far from 0 as from 1000 and joins the high group, and stays there.
      {"a tie goes high", {0, 500, 1000}, true, 0, 750, Level::info,
       "Calibration successful (port 0): whiteThreshold=0.000000, blackThreshold=750.000000, "
       "separation=750.000000, range=1000.000000"},
      // Separation 952.38 passes 700 but not a quarter of the range 4000.
      {"relative separation fails", relativeShape(20), false, kOldWhite, kOldBlack, Level::warn,
       "Calibration aborted: centroids too close (white=1523.809570, black=2476.190430, "
       "separation=952.380859, range=4000.000000)."},
      {"relative separation passes", relativeShape(3), true, 1200, 2800, Level::info,
       "Calibration successful (port 0): whiteThreshold=1200.000000, blackThreshold=2800.000000, "
       "separation=1600.000000, range=4000.000000"},
      // Non-finite readings would otherwise pass the range test and end in NaN thresholds.
      {"NaN reading", {0, kNaN, 1000}, false, kOldWhite, kOldBlack, Level::warn, kNonFinite},
      {"NaN first", {kNaN, 0, 1000}, false, kOldWhite, kOldBlack, Level::warn, kNonFinite},
      {"infinite reading", {0, 1000, kInf}, false, kOldWhite, kOldBlack, Level::warn, kNonFinite},
      {"negative infinity", {-kInf, 0, 1000}, false, kOldWhite, kOldBlack, Level::warn,
       kNonFinite},
  };
  // clang-format on
  LogCapture capture;
  ScriptedIRSensor sensor(0);
  for (const CalibrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    sensor.setCalibration(kOldBlack, kOldWhite);
    capture.clear();
    EXPECT_EQ(sensor.calibrate(c.values), c.ok);
    EXPECT_EQ(sensor.whiteThreshold, c.white);
    EXPECT_EQ(sensor.blackThreshold, c.black);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_TRUE(lines[0].source.ends_with("IRSensor.cpp")) << lines[0].source;
    EXPECT_EQ(sensor.reads, 0);
  }
}

TEST(IRSensorCalibrate, SuccessNamesThePortAndReplacesBothThresholds) {
  LogCapture capture;
  ScriptedIRSensor sensor(5);
  ASSERT_TRUE(sensor.calibrate({100, 100, 900, 900}));
  ASSERT_TRUE(sensor.calibrate({0, 10, 1000, 1010}));
  EXPECT_EQ(sensor.whiteThreshold, 5.0f);
  EXPECT_EQ(sensor.blackThreshold, 1005.0f);
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[1],
            "Calibration successful (port 5): whiteThreshold=5.000000, "
            "blackThreshold=1005.000000, separation=1000.000000, range=1010.000000");
}

// Numbers are written as printf's "%f" writes them, with every digit of large values.
TEST(IRSensorCalibrate, MessageNumbersMatchPrintfFixedFormat) {
  LogCapture capture;
  ScriptedIRSensor sensor(1);
  const float huge = 3.0e38f;
  ASSERT_TRUE(sensor.calibrate({0.0f, huge}));
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Calibration successful (port 1): whiteThreshold=%f, blackThreshold=%f, "
                "separation=%f, range=%f",
                0.0, static_cast<double>(huge), static_cast<double>(huge),
                static_cast<double>(huge));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], expected);
}

// The definition, written plainly: explicit groups, each summed in list order from 0.0.
std::pair<double, double> referenceTwoMeans(int iterations, const std::vector<double>& x) {
  if (x.empty()) {
    return {0.0, 0.0};
  }
  double low = x[0];
  double high = x[0];
  for (const double v : x) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  for (int i = 0; i < iterations; ++i) {
    std::vector<double> lowGroup;
    std::vector<double> highGroup;
    for (const double v : x) {
      (std::fabs(v - high) > std::fabs(v - low) ? lowGroup : highGroup).push_back(v);
    }
    auto mean = [](const std::vector<double>& group, double current) {
      if (group.empty()) {
        return current;
      }
      double sum = 0.0;
      for (const double v : group) {
        sum += v;
      }
      return sum / static_cast<double>(group.size());
    };
    const double nextLow = mean(lowGroup, low);
    const double nextHigh = mean(highGroup, high);
    low = nextLow;
    high = nextHigh;
  }
  return {std::min(low, high), std::max(low, high)};
}

TEST(TwoMeansClustering, SmallInputs) {
  using detail::twoMeansClustering;
  EXPECT_EQ(twoMeansClustering(10, {}), std::make_pair(0.0, 0.0));
  const std::vector<double> one{42.5};
  EXPECT_EQ(twoMeansClustering(10, one), std::make_pair(42.5, 42.5));
  const std::vector<double> spread{3.0, -7.0, 11.0};
  EXPECT_EQ(twoMeansClustering(0, spread), std::make_pair(-7.0, 11.0));
}

// Doubles count as single-precision numbers only when converting them to float and back leaves
// them unchanged; the bounds are the plain minimum and maximum.
TEST(ReadingBounds, DoublesThatAreSinglePrecisionNumbers) {
  const double floatMax = std::numeric_limits<float>::max();
  struct Case {
    std::vector<double> values;
    bool singles;
  };
  // clang-format off
  const Case cases[] = {
      {{512.0, -0.0, 0.0, 1023.0, 0.5, 0.1f, 1e-30f}, true},
      {{floatMax, -floatMax, 1.0 / 1024}, true},
      {{512.0, 0.1}, false},             // not a float
      {{512.0, floatMax * 2}, false},    // beyond the float range
      {{512.0, 1e-40}, false},           // a subnormal float, taken as not one
      {{512.0, std::nan("")}, false},
      {{512.0, -std::numeric_limits<double>::infinity()}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Alone, and in longer lists with the case's values among others in every position.
    for (const std::size_t repeats : {1u, 3u, 5u}) {
      std::vector<double> values;
      for (std::size_t r = 0; r < repeats; ++r) {
        values.insert(values.end(), c.values.begin(), c.values.end());
        values.push_back(100.0 + static_cast<double>(r));
      }
      if (repeats == 1) {
        values.pop_back();
      }
      SCOPED_TRACE(testing::Message() << c.values[1] << " in " << values.size() << " values");
      bool singles = !c.singles;
      const auto bounds = detail::boundsOf(values, singles);
      EXPECT_FALSE(detail::vectorUpperHalvesInUse());
      EXPECT_EQ(singles, c.singles);
      if (c.singles) {
        EXPECT_EQ(bounds.smallest, *std::min_element(values.begin(), values.end()));
        EXPECT_EQ(bounds.largest, *std::max_element(values.begin(), values.end()));
      }
    }
  }
}

// The kinds of readings the kernel comparison below draws.
enum ReadingKind { kOrderMatters, kTies, kFractions, kSingle, kLateFraction, kHugeAndTiny, kKinds };

// A seeded source of readings of every kind, drawn in a fixed order so each run sees the same.
struct ReadingDraws {
  std::mt19937 rng{20261215};
  std::uniform_real_distribution<double> unit{0.0, 1.0};
  std::uniform_int_distribution<int> exponent{0, 15};
  std::uniform_int_distribution<int> smallInt{0, 12};

  std::vector<double> draw(int kind, std::size_t size) {
    std::vector<double> x(size);
    for (double& v : x) {
      const double reading = unit(rng) < 0.5 ? 150.0 + 40.0 * unit(rng) : 880.0 + 40.0 * unit(rng);
      switch (kind) {
        case kOrderMatters: v = (unit(rng) - 0.3) * std::pow(10.0, exponent(rng)); break;
        case kTies: v = smallInt(rng); break;
        case kFractions: v = reading; break;
        case kHugeAndTiny: v = unit(rng) < 0.5 ? 1e300 * unit(rng) : 1e-320; break;
        default: v = static_cast<float>(reading);
      }
    }
    if (kind == kLateFraction) {
      x.back() += 1.0 / 3.0;
    }
    return x;
  }
};

// Every kernel gives `expected` for `x` (and for `x` as floats, when its values are all
// single-precision numbers) and returns with the upper halves of the vector registers cleared;
// kernels this machine lacks refuse to run.
void expectEveryKernelGives(const std::vector<double>& x,
                            const std::pair<double, double>& expected) {
  using detail::ClusteringKernel;
  const ClusteringKernel kernels[] = {ClusteringKernel::Best, ClusteringKernel::Portable,
                                      ClusteringKernel::ExactPortable, ClusteringKernel::ExactAvx2};
  for (const ClusteringKernel kernel : kernels) {
    SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel));
    if (!detail::clusteringKernelAvailable(kernel)) {
      EXPECT_THROW(detail::twoMeansClustering(10, x, kernel), std::invalid_argument);
      continue;
    }
    const auto actual = detail::twoMeansClustering(10, x, kernel);
    EXPECT_FALSE(detail::vectorUpperHalvesInUse());
    EXPECT_EQ(actual.first, expected.first);
    EXPECT_EQ(actual.second, expected.second);
    // Values that are single-precision numbers give the same from a float list.
    const bool single = std::all_of(x.begin(), x.end(), [](double v) {
      return std::fabs(v) <= std::numeric_limits<float>::max() &&
             static_cast<double>(static_cast<float>(v)) == v;
    });
    if (single) {
      const std::vector<float> singles(x.begin(), x.end());
      const auto [smallest, largest] = std::minmax_element(x.begin(), x.end());
      const auto fromSingles = detail::twoMeansClustering(10, singles, *smallest, *largest, kernel);
      EXPECT_FALSE(detail::vectorUpperHalvesInUse());
      EXPECT_EQ(fromSingles, expected);
    }
  }
}

// Every partition variant matches the plain definition bit for bit: sums whose result depends
// on the order of additions (magnitudes from 1 to 1e15), ties (small integers), mixed readings
// with full-precision fractions, single-precision readings (which the exact variants sum in any
// order), readings with one value late in the list that forbids exact sums (the first pass must
// be redone in order), and huge values next to tiny ones (a quantum check that underflows), at
// lengths that leave every possible remainder after groups of two, four and eight.
TEST(TwoMeansClustering, EveryKernelMatchesThePlainDefinitionExactly) {
  ReadingDraws draws;
  for (const std::size_t size :
       {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 17u, 1000u, 4097u, 4099u, 4103u}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<double> x = draws.draw(kind, size);
      SCOPED_TRACE(testing::Message() << "size " << size << " kind " << kind);
      if (kind == kTies || kind == kSingle) {
        EXPECT_TRUE(detail::sumsAreExact(x));
      }
      if (kind == kFractions && size > 1) {
        EXPECT_FALSE(detail::sumsAreExact(x));
      }
      expectEveryKernelGives(x, referenceTwoMeans(10, x));
    }
  }
}

}  // namespace
}  // namespace libtern::sensors::ir
