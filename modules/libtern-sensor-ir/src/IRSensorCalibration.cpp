#include "libtern/sensors/ir/IRSensorCalibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libtern/calibration/CalibrationStore.hpp"
#include "libtern/hal/StatusChannel.hpp"
#include "libtern/hal/Time.hpp"
#include "logging/log.hpp"

namespace libtern::sensors::ir {
namespace {

using calibration::CalibrationKind;
using calibration::CalibrationStore;
using ::logging::Level;

constexpr std::int64_t kPauseNanoseconds = 10'000'000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kMaxMilliseconds =
    std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMillisecond;
// Readings one attempt may collect over all sensors: 16 MiB of floats, about 11.6 hours of
// sampling at one reading per 10 ms pause.
constexpr std::int64_t kMaxReadings = std::int64_t{1} << 22;

constexpr const char* kActivity = "calibrate_sensors";
constexpr const char* kReadDataMessage = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetryingMessage = R"({"type":"IR","state":"retrying"})";
constexpr const char* kConfirmPrefix = R"({"type":"IR","state":"confirm","sensors":[)";

void requireSensors(const std::vector<IRSensor*>& sensors) {
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (sensors[i] == nullptr) {
      throw std::invalid_argument(fmt::format("sensor {} of the sensor list is null", i));
    }
  }
}

// The sampling time in whole milliseconds: the product is taken in 32-bit float and cut toward
// zero. Durations of no whole millisecond, including negative ones, give 0.
std::int64_t durationMilliseconds(float durationSeconds) {
  const float milliseconds = std::trunc(durationSeconds * 1000.0f);
  if (std::isnan(milliseconds)) {
    throw std::invalid_argument("durationSeconds must be a number, not NaN");
  }
  if (milliseconds <= 0.0f) {
    return 0;
  }
  if (static_cast<double>(milliseconds) > static_cast<double>(kMaxMilliseconds)) {
    throw std::invalid_argument(
        fmt::format("durationSeconds {} is too large for a sampling deadline", durationSeconds));
  }
  return static_cast<std::int64_t>(milliseconds);
}

// The sampling time in whole milliseconds for `sensorCount` sensors, refused with
// std::invalid_argument when the readings could exceed kMaxReadings. Every pass takes at least
// one 10 ms pause per sensor, so a duration of D ms holds at most D / (10 x sensors) + 1 passes.
std::int64_t samplingMilliseconds(std::size_t sensorCount, float durationSeconds) {
  const std::int64_t milliseconds = durationMilliseconds(durationSeconds);
  if (sensorCount == 0) {
    return milliseconds;
  }
  const auto sensors = static_cast<std::int64_t>(sensorCount);
  const std::int64_t pauseMilliseconds = kPauseNanoseconds / kNanosecondsPerMillisecond;
  const std::int64_t passes = milliseconds / (pauseMilliseconds * sensors) + 1;
  if (passes > kMaxReadings / sensors) {
    const double longest =
        static_cast<double>((kMaxReadings / sensors - 1) * sensors * pauseMilliseconds) / 1000.0;
    throw std::invalid_argument(
        fmt::format("durationSeconds {} is too long: sampling {} sensor(s) could collect more "
                    "than {} readings; at most {} seconds are possible",
                    durationSeconds, sensorCount, kMaxReadings, longest));
  }
  return milliseconds;
}

std::string storeKey(const std::string& setName, const IRSensor& sensor) {
  return setName + "_port" + std::to_string(sensor.port);
}

// The file a load read and the sets it holds for IR sensors, for the warning about a missing
// entry: "<absolute path>; sets stored for ir-calibration: "default", "lab"", with keys that
// name no set and port (a flat pair moved under "default") listed apart.
std::string describeStoredSets(CalibrationStore& store) {
  std::error_code error;
  const std::filesystem::path file(store.filePath);
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  const std::string where = (error ? file : absolute.lexically_normal()).string();
  if (!std::filesystem::exists(file, error)) {
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
      return fmt::format("{}, a symbolic link to {}, which does not exist", where,
                         std::filesystem::read_symlink(file, error).string());
    }
    return where + ", which does not exist";
  }
  std::vector<std::string> sets;
  std::vector<std::string> others;
  for (const std::string& key : store.setKeys(CalibrationKind::Ir)) {
    const std::size_t port = key.rfind("_port");
    const bool numbered = port != std::string::npos && port + 5 < key.size() &&
                          key.find_first_not_of("0123456789", port + 5) == std::string::npos;
    std::vector<std::string>& list = numbered ? sets : others;
    const std::string name = fmt::format("\"{}\"", numbered ? key.substr(0, port) : key);
    if (std::find(list.begin(), list.end(), name) == list.end()) {
      list.push_back(name);
    }
  }
  const std::string section = calibration::calibrationKindName(CalibrationKind::Ir);
  std::string text = sets.empty() ? fmt::format("{}; no sets stored for {}", where, section)
                                  : fmt::format("{}; sets stored for {}: {}", where, section,
                                                fmt::join(sets, ", "));
  if (!others.empty()) {
    text += fmt::format("; other keys there: {}", fmt::join(others, ", "));
  }
  return text;
}

// Loads the stored pair of every sensor and sets the thresholds only when every sensor has one.
// A missing entry warns once per sensor (naming the file and the sets it holds) and leaves every
// sensor as it was, since a set that is half applied is worse than the thresholds the caller
// already had. Stored values are applied as they are, with no test.
bool loadStoredSet(const std::vector<IRSensor*>& sensors, const std::string& setName) {
  CalibrationStore& store = CalibrationStore::instance();
  std::vector<std::vector<float>> pairs;
  pairs.reserve(sensors.size());
  bool complete = true;
  for (const IRSensor* sensor : sensors) {
    std::optional<std::vector<float>> pair =
        store.find(CalibrationKind::Ir, storeKey(setName, *sensor));
    if (!pair) {
      LIBTERN_LOG(Level::warn, "No stored calibration for set \"{}\", port {} in {}", setName,
                  sensor->port, describeStoredSets(store));
      complete = false;
      continue;
    }
    pairs.push_back(std::move(*pair));
  }
  if (!complete) {
    return false;
  }
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    sensors[i]->whiteThreshold = pairs[i][0];
    sensors[i]->blackThreshold = pairs[i][1];
  }
  return true;
}

// A threshold as a default-configured standard stream writes it (900, 1523.81, 3212.5, 0).
std::string formatThreshold(float value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

}  // namespace

std::vector<std::vector<float>> IRSensorCalibration::collectValues(
    const std::vector<IRSensor*>& sensors, float durationSeconds) {
  requireSensors(sensors);
  const std::int64_t milliseconds = samplingMilliseconds(sensors.size(), durationSeconds);

  std::vector<std::vector<float>> readings(sensors.size());
  hal::TimeSource& time = hal::timeSource();
  const std::int64_t start = time.nowNanoseconds();
  const std::int64_t span = milliseconds * kNanosecondsPerMillisecond;
  const std::int64_t deadline = start > std::numeric_limits<std::int64_t>::max() - span
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : start + span;
  LIBTERN_LOG(Level::info, "Collecting Sensor Values");

  // Interruption checks between readings; with the interpreter lock held (the Python call
  // keeps it) a check is only a test of a flag.
  hal::InterruptionPoint interruption;
  const std::size_t cap =
      static_cast<std::size_t>(kMaxReadings) / std::max<std::size_t>(1, sensors.size());
  while (time.nowNanoseconds() < deadline) {
    // A time source whose sleeps take no time could outrun the bound checked above.
    if (!readings.empty() && readings.front().size() >= cap) {
      break;
    }
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      readings[i].push_back(static_cast<float>(sensors[i]->read()));
      time.sleepNanoseconds(kPauseNanoseconds);
      interruption.poll();
    }
    if (sensors.empty()) {
      interruption.poll();
    }
  }
  return readings;
}

bool IRSensorCalibration::calibrateSensors(const std::vector<IRSensor*>& sensors,
                                           float durationSeconds, bool usePre,
                                           const std::string& set_name) {
  requireSensors(sensors);
  if (!usePre) {
    samplingMilliseconds(sensors.size(), durationSeconds);
  }

  hal::StatusChannel& channel = hal::StatusChannel::instance();
  channel.setActivity(kActivity);

  if (!usePre) {
    channel.publish(kReadDataMessage);
    const std::vector<std::vector<float>> readings = collectValues(sensors, durationSeconds);
    if (readings.empty()) {
      LIBTERN_LOG(Level::warn, "No sensor values collected.");
      return false;
    }
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      if (!sensors[i]->calibrate(readings[i])) {
        LIBTERN_LOG(Level::warn, "Retrying...");
        channel.publish(kRetryingMessage);
        return false;
      }
    }
  } else if (!loadStoredSet(sensors, set_name)) {
    return false;
  }

  LIBTERN_LOG(Level::info, "All sensors calibrated successfully.");
  std::string confirm = kConfirmPrefix;
  std::vector<calibration::StoredPair> pairs;
  pairs.reserve(sensors.size());
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const IRSensor& sensor = *sensors[i];
    if (i > 0) {
      confirm += ',';
    }
    confirm += R"({"black_thresh":)" + formatThreshold(sensor.blackThreshold) +
               R"(,"white_thresh":)" + formatThreshold(sensor.whiteThreshold) + "}";
    pairs.push_back({storeKey(set_name, sensor), sensor.blackThreshold, sensor.whiteThreshold});
  }
  // All pairs in one read-modify-write under one hold of the lock, so that two programs
  // calibrating at once never leave one's sensor 0 beside the other's sensor 1.
  CalibrationStore::instance().storeAll(CalibrationKind::Ir, pairs);
  confirm += "]}";
  channel.publish(confirm);
  return true;
}

}  // namespace libtern::sensors::ir
