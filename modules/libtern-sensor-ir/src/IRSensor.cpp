/*
 * Turns raw analog readings into black or white answers, with low readings counting as white and
 * high ones as black. The queries take a new reading on each call and compare it with two
 * thresholds. Calibration derives those thresholds from a batch of readings: it rejects unusable
 * input, splits the rest into two clusters and takes their centroids. Both thresholds are written
 * only after the last check, so a rejected batch leaves the sensor as it was.
 */
#include "libtern/sensors/ir/IRSensor.hpp"

#include <algorithm>
#include <cmath>

#include "Clustering.hpp"
#include "logging/log.hpp"

namespace libtern::sensors::ir {
namespace {

constexpr float kMinimumRange = 500.0f;
constexpr float kMinimumSeparation = 700.0f;
constexpr float kRelativeSeparation = 0.25f;
constexpr int kClusteringIterations = 10;

}  // namespace

IRSensor::IRSensor(int port) : AnalogSensor(port) {}

// Black comes first here, and the pair is stored without any check of order or finiteness.
void IRSensor::setCalibration(float black, float white) {
  blackThreshold = black;
  whiteThreshold = white;
}

// Both tests are strict, so with white below black a reading on or between the thresholds is
// neither black nor white.
bool IRSensor::isOnBlack() { return static_cast<float>(read()) > blackThreshold; }

bool IRSensor::isOnWhite() { return static_cast<float>(read()) < whiteThreshold; }

float IRSensor::probabilityOfBlack() {
  const float r = static_cast<float>(read());
  if (whiteThreshold >= r) {
    return 0.0f;
  }
  if (r >= blackThreshold) {
    return 1.0f;
  }
  // Here white < r < black for ordinary numbers, so the divisor is positive even if equal
  // thresholds were set. With white 100 and black 900, a reading of 300 gives 0.25.
  return (r - whiteThreshold) / (blackThreshold - whiteThreshold);
}

float IRSensor::probabilityOfWhite() {
  const float r = static_cast<float>(read());
  if (whiteThreshold >= r) {
    return 1.0f;
  }
  if (r >= blackThreshold) {
    return 0.0f;
  }
  return 1.0f - (r - whiteThreshold) / (blackThreshold - whiteThreshold);
}

bool IRSensor::calibrate(const std::vector<float>& values) {
  return detail::calibrate(*this, values, detail::boundsOf(values));
}

namespace {

// The calibration of `sensor` from readings (floats, or doubles that are single-precision
// numbers) whose bounds are known.
template <typename T>
bool calibrateFrom(IRSensor& sensor, std::span<const T> values,
                   const detail::ReadingBounds& bounds) {
  using ::logging::Level;
  if (values.empty()) {
    LIBTERN_LOG(Level::warn, "Calibration aborted: no values provided.");
    return false;
  }

  // A NaN or infinite reading would pass the range test and end in non-finite thresholds.
  if (!bounds.finite) {
    LIBTERN_LOG(Level::warn, "Calibration aborted: readings contain NaN or infinite values.");
    return false;
  }
  // The readings are 32-bit values, so their extremes convert back exactly.
  const float range = static_cast<float>(bounds.largest) - static_cast<float>(bounds.smallest);
  if (range < kMinimumRange) {
    LIBTERN_LOG(Level::warn, "Calibration aborted: insufficient sensor range ({:f}).",
                static_cast<double>(range));
    return false;
  }

  const auto [lowCentroid, highCentroid] =
      detail::twoMeansClustering(kClusteringIterations, values, bounds.smallest, bounds.largest);
  // Sorting the centroids makes the result independent of the order in which the clustering
  // returns them.
  const float white = std::min(static_cast<float>(lowCentroid), static_cast<float>(highCentroid));
  const float black = std::max(static_cast<float>(lowCentroid), static_cast<float>(highCentroid));
  const float separation = black - white;

  // The fixed minimum of 700 decides up to a range of 2800; beyond that the quarter of the range
  // is stricter, so a range of 4000 needs 1000.
  if (separation < kMinimumSeparation || separation < range * kRelativeSeparation) {
    LIBTERN_LOG(Level::warn,
                "Calibration aborted: centroids too close (white={:f}, black={:f}, "
                "separation={:f}, range={:f}).",
                static_cast<double>(white), static_cast<double>(black),
                static_cast<double>(separation), static_cast<double>(range));
    return false;
  }

  sensor.whiteThreshold = white;
  sensor.blackThreshold = black;
  LIBTERN_LOG(Level::info,
              "Calibration successful (port {}): whiteThreshold={:f}, blackThreshold={:f}, "
              "separation={:f}, range={:f}",
              sensor.port, static_cast<double>(sensor.whiteThreshold),
              static_cast<double>(sensor.blackThreshold), static_cast<double>(separation),
              static_cast<double>(range));
  return true;
}

}  // namespace

bool detail::calibrate(IRSensor& sensor, std::span<const float> values,
                       const ReadingBounds& bounds) {
  return calibrateFrom(sensor, values, bounds);
}

bool detail::calibrate(IRSensor& sensor, const PreparedReadings& readings) {
  // Doubles win when present; if both spans are empty, the call below rejects the batch.
  if (!readings.doubles.empty()) {
    return calibrateFrom(sensor, readings.doubles, readings.bounds);
  }
  return calibrateFrom(sensor, readings.values, readings.bounds);
}

}  // namespace libtern::sensors::ir
