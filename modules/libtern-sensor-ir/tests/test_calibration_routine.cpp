#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libtern/calibration/CalibrationStore.hpp"
#include "libtern/hal/StatusChannel.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/sensors/ir/IRSensorCalibration.hpp"
#include "logging/testing.hpp"

namespace libtern::sensors::ir {
namespace {

namespace fs = std::filesystem;
using calibration::CalibrationKind;
using calibration::CalibrationStore;

constexpr const char* kFile = "kestrl.calibration.yml";

using logging::testing::readFile;
constexpr std::int64_t kStart = 5'000'000'000;  // an arbitrary clock origin
constexpr std::int64_t kMs = 1'000'000;

// What the routine did, in order: readings, pauses and status messages.
using Trace = std::vector<std::string>;

// Time stands still except when the routine sleeps. A routine that only polls (an empty sensor
// list) makes it creep forward 1 ms per read after a few polls in a row, so it cannot hang.
class ScriptedClock final : public hal::TimeSource {
 public:
  explicit ScriptedClock(Trace& trace) : trace(trace) {}
  std::int64_t nowNanoseconds() override {
    if (++pollsWithoutSleep > 3) {
      now += kMs;
    }
    return now;
  }
  void sleepNanoseconds(std::int64_t nanoseconds) override {
    trace.push_back("sleep " + std::to_string(nanoseconds / kMs) + "ms");
    now += nanoseconds;
    pollsWithoutSleep = 0;
  }
  std::int64_t now = kStart;

 private:
  Trace& trace;
  int pollsWithoutSleep = 0;
};

class ScriptedSensor final : public IRSensor {
 public:
  ScriptedSensor(int port, std::vector<std::uint16_t> script, Trace& trace)
      : IRSensor(port), script(std::move(script)), trace(trace) {}
  std::uint16_t read() override {
    trace.push_back("read port" + std::to_string(port));
    return script[next++ % script.size()];
  }

 private:
  std::vector<std::uint16_t> script;
  Trace& trace;
  std::size_t next = 0;
};

struct RecordingSink final : hal::StatusSink {
  explicit RecordingSink(Trace& trace) : trace(trace) {}
  void publish(std::string_view message) override {
    trace.push_back("publish " + std::string(message));
    messages.emplace_back(message);
    if (onPublish) {
      onPublish(message);
    }
  }
  Trace& trace;
  std::vector<std::string> messages;
  std::function<void(std::string_view)> onPublish;
};

std::vector<float> stored(const std::string& key) {
  return CalibrationStore::instance().load(CalibrationKind::Ir, key);
}

const std::string kReadData = R"({"type":"IR","state":"readData"})";
const std::string kRetrying = R"({"type":"IR","state":"retrying"})";

// Each test runs in its own working directory with a scripted clock, a recording status sink and
// a log capture.
class CalibrationRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal::setTimeSource(&clock);
    hal::StatusChannel::instance().setSink(&sink);
    hal::StatusChannel::instance().setActivity("idle");
    capture = std::make_unique<logging::testing::LogCapture>();
  }
  void TearDown() override {
    capture.reset();
    hal::StatusChannel::instance().setSink(nullptr);
    hal::setTimeSource(nullptr);
  }

  ScriptedSensor& sensor(int port, std::vector<std::uint16_t> script) {
    sensors.push_back(std::make_unique<ScriptedSensor>(port, std::move(script), trace));
    return *sensors.back();
  }
  std::vector<IRSensor*> all() {
    std::vector<IRSensor*> list;
    for (auto& s : sensors) {
      list.push_back(s.get());
    }
    return list;
  }
  std::vector<std::string> messages() const { return capture->messages(); }

  Trace trace;
  ScriptedClock clock{trace};
  RecordingSink sink{trace};
  std::vector<std::unique_ptr<ScriptedSensor>> sensors;
  std::unique_ptr<logging::testing::LogCapture> capture;
  logging::testing::ScratchDirectory scratch{"routine"};
};

struct TimingCase {
  const char* name;
  int sensorCount;
  float durationSeconds;
  std::size_t readingsPerSensor;
};

// Passes start at 0, N x 10 ms, 2N x 10 ms, ... and run while the clock is before the deadline.
const TimingCase kTimingCases[] = {
    {"two sensors for 50 ms: passes at 0, 20 and 40 ms", 2, 0.05f, 3},
    {"a begun pass completes after the deadline", 2, 0.015f, 1},
    {"20.1 ms is cut to 20 ms, and reaching the deadline stops", 1, 0.0201f, 2},
    {"below one millisecond nothing is read", 2, 0.0009f, 0},
    {"a negative duration reads nothing", 2, -3.0f, 0},
    {"negative infinity reads nothing", 1, -std::numeric_limits<float>::infinity(), 0},
};

TEST_F(CalibrationRoutineTest, CollectValuesPacesAndStopsAtTheDeadline) {
  sensor(0, {1, 2, 3, 4});
  sensor(1, {11, 12, 13, 14});
  for (const TimingCase& c : kTimingCases) {
    SCOPED_TRACE(c.name);
    std::vector<IRSensor*> list = all();
    list.resize(c.sensorCount);
    const auto table = IRSensorCalibration::collectValues(list, c.durationSeconds);
    ASSERT_EQ(table.size(), list.size());
    for (const auto& readings : table) {
      EXPECT_EQ(readings.size(), c.readingsPerSensor);
    }
  }
}

TEST_F(CalibrationRoutineTest, CollectValuesReadsInTurnWithAPauseAfterEachReading) {
  sensor(0, {100, 900});
  sensor(1, {120, 880, 500});
  const auto table = IRSensorCalibration::collectValues(all(), 0.04f);

  EXPECT_EQ(table, (std::vector<std::vector<float>>{{100, 900}, {120, 880}}));
  EXPECT_EQ(trace, (Trace{"read port0", "sleep 10ms", "read port1", "sleep 10ms", "read port0",
                          "sleep 10ms", "read port1", "sleep 10ms"}));
  EXPECT_EQ(messages(), std::vector<std::string>{"Collecting Sensor Values"});
}

TEST_F(CalibrationRoutineTest, CollectValuesWithoutSensorsWaitsOutTheDuration) {
  const auto table = IRSensorCalibration::collectValues({}, 0.2f);
  EXPECT_TRUE(table.empty());
  EXPECT_GE(clock.now, kStart + 200 * kMs);
  EXPECT_TRUE(trace.empty()) << "no pause without sensors";
}

TEST_F(CalibrationRoutineTest, FreshCalibrationStoresAndConfirms) {
  ScriptedSensor& first = sensor(0, {100, 900});
  ScriptedSensor& second = sensor(1, {120, 880});
  capture->clear();
  // The confirm message goes out only after both entries are in the file.
  std::optional<std::string> fileAtConfirm;
  sink.onPublish = [&](std::string_view message) {
    if (message != kReadData) {
      fileAtConfirm = readFile(kFile);
    }
  };

  EXPECT_TRUE(IRSensorCalibration::calibrateSensors(all(), 0.08f, false, "default"));

  EXPECT_EQ(first.whiteThreshold, 100);
  EXPECT_EQ(first.blackThreshold, 900);
  EXPECT_EQ(second.whiteThreshold, 120);
  EXPECT_EQ(second.blackThreshold, 880);
  EXPECT_EQ(
      sink.messages,
      (std::vector<std::string>{
          kReadData,
          R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":900,"white_thresh":100},{"black_thresh":880,"white_thresh":120}]})"}));
  EXPECT_EQ(trace.front(), "publish " + kReadData) << "announced before the first reading";
  EXPECT_EQ(hal::StatusChannel::instance().activity(), "calibrate_sensors");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Collecting Sensor Values",
                            "Calibration successful (port 0): whiteThreshold=100.000000, "
                            "blackThreshold=900.000000, separation=800.000000, range=800.000000",
                            "Calibration successful (port 1): whiteThreshold=120.000000, "
                            "blackThreshold=880.000000, separation=760.000000, range=760.000000",
                            "All sensors calibrated successfully."}));
  EXPECT_EQ(fileAtConfirm, readFile(kFile));
  EXPECT_EQ(stored("default_port0"), (std::vector<float>{100, 900}));
  EXPECT_EQ(stored("default_port1"), (std::vector<float>{120, 880}));
}

TEST_F(CalibrationRoutineTest, FreshCalibrationStopsAtTheFirstFailingSensor) {
  ScriptedSensor& good = sensor(0, {100, 900});
  ScriptedSensor& flat = sensor(1, {1023});
  ScriptedSensor& later = sensor(2, {0, 1000});
  flat.setCalibration(7, 3);
  later.setCalibration(8, 4);
  std::ofstream(kFile) << "root: {}\n";
  capture->clear();

  EXPECT_FALSE(IRSensorCalibration::calibrateSensors(all(), 0.06f, false, "default"));

  EXPECT_EQ(good.whiteThreshold, 100) << "sensors before the failure keep their new thresholds";
  EXPECT_EQ(flat.blackThreshold, 7);
  EXPECT_EQ(flat.whiteThreshold, 3);
  EXPECT_EQ(later.blackThreshold, 8) << "sensors after the failure are not calibrated";
  EXPECT_EQ(later.whiteThreshold, 4);
  EXPECT_EQ(sink.messages, (std::vector<std::string>{kReadData, kRetrying}));
  EXPECT_EQ(readFile(kFile), "root: {}\n");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Collecting Sensor Values",
                "Calibration successful (port 0): whiteThreshold=100.000000, "
                "blackThreshold=900.000000, separation=800.000000, range=800.000000",
                "Calibration aborted: insufficient sensor range (0.000000).", "Retrying..."}));
}

TEST_F(CalibrationRoutineTest, StoredSetIsLoadedAndWrittenBack) {
  std::ofstream(kFile) << "root:\n  ir-calibration:\n"
                          "    lab_port3:\n      white_tresh: 0\n      black_tresh: 1523.80957\n"
                          "    lab_port4:\n      white_tresh: 900\n      black_tresh: 3212.5\n"
                          "    lab_port5:\n      white_tresh: 0\n      black_tresh: 0\n";
  ScriptedSensor& three = sensor(3, {1});
  ScriptedSensor& four = sensor(4, {1});
  ScriptedSensor& five = sensor(5, {1});
  five.setCalibration(1, 2);
  capture->clear();

  EXPECT_TRUE(IRSensorCalibration::calibrateSensors(all(), 5.0f, true, "lab"));

  EXPECT_EQ(three.blackThreshold, 1523.80957f);
  EXPECT_EQ(four.whiteThreshold, 900);
  EXPECT_EQ(five.blackThreshold, 0) << "equal thresholds are usable";
  EXPECT_EQ(five.whiteThreshold, 0);
  EXPECT_EQ(
      sink.messages,
      std::vector<std::string>{
          R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":1523.81,"white_thresh":0},{"black_thresh":3212.5,"white_thresh":900},{"black_thresh":0,"white_thresh":0}]})"});
  EXPECT_EQ(clock.now, kStart) << "nothing sampled";
  // The store's own line for each entry it found, then the routine's.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"0", "900", "0", "All sensors calibrated successfully."}));
  EXPECT_EQ(stored("lab_port3"), (std::vector<float>{0, 1523.80957f}));
}

// `text` with "{file}" replaced by the absolute path of the calibration file.
std::string withFile(std::string text) {
  const std::string file = (fs::current_path() / kFile).string();
  const std::size_t at = text.find("{file}");
  return at == std::string::npos ? text : text.replace(at, 6, file);
}

// Port 3 always has an entry; when port 4 has none, no sensor is changed (a half-applied set is
// worse than the thresholds the caller had) and nothing is written.
TEST_F(CalibrationRoutineTest, MissingEntryChangesNothing) {
  ScriptedSensor& three = sensor(3, {1});
  ScriptedSensor& four = sensor(4, {1});
  const std::string before =
      "root:\n  ir-calibration:\n    lab_port3:\n      white_tresh: 100\n      black_tresh: 900\n";
  std::ofstream(kFile) << before;
  three.setCalibration(7, 3);
  four.setCalibration(8, 4);
  capture->clear();

  EXPECT_FALSE(IRSensorCalibration::calibrateSensors(all(), 5.0f, true, "lab"));

  EXPECT_EQ(three.blackThreshold, 7);
  EXPECT_EQ(three.whiteThreshold, 3);
  EXPECT_EQ(four.blackThreshold, 8);
  EXPECT_EQ(four.whiteThreshold, 4);
  EXPECT_EQ(readFile(kFile), before);
  EXPECT_TRUE(sink.messages.empty());
  const auto lines = capture->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, logging::Level::warn);
  EXPECT_EQ(lines.back().message,
            withFile("No stored calibration for set \"lab\", port 4 in {file}; sets stored for "
                     "ir-calibration: \"lab\""));

  // Without a file no set is stored: nothing is written either.
  fs::remove(kFile);
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors(all(), 5.0f, true, "default"));
  EXPECT_FALSE(readFile(kFile));
}

struct StoredValuesCase {
  const char* name;
  const char* port4Entry;  // the entry of lab_port4 in the file
  float white;
  float black;
};

// No test is applied to stored values: an inverted or non-finite pair is applied as it
// is, the attempt succeeds and the file is left as it was (the re-store changes no value).
const StoredValuesCase kStoredValuesCases[] = {
    {"inverted", "{white_tresh: 900, black_tresh: 100}", 900, 100},
    {"NaN", "{white_tresh: .nan, black_tresh: 900}", std::numeric_limits<float>::quiet_NaN(), 900},
    {"infinite", "{white_tresh: 100, black_tresh: .inf}", 100,
     std::numeric_limits<float>::infinity()},
};

TEST_F(CalibrationRoutineTest, StoredValuesAreAppliedAsTheyAre) {
  ScriptedSensor& three = sensor(3, {1});
  ScriptedSensor& four = sensor(4, {1});
  for (const StoredValuesCase& c : kStoredValuesCases) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string("root:\n  ir-calibration:\n") +
                               "    lab_port3: {white_tresh: 100, black_tresh: 900}\n" +
                               "    lab_port4: " + c.port4Entry + "\n";
    std::ofstream(kFile) << before;
    three.setCalibration(7, 3);
    four.setCalibration(8, 4);
    sink.messages.clear();

    EXPECT_TRUE(IRSensorCalibration::calibrateSensors(all(), 5.0f, true, "lab"));

    EXPECT_EQ(three.whiteThreshold, 100);
    EXPECT_EQ(three.blackThreshold, 900);
    if (std::isnan(c.white)) {
      EXPECT_TRUE(std::isnan(four.whiteThreshold));
    } else {
      EXPECT_EQ(four.whiteThreshold, c.white);
    }
    EXPECT_EQ(four.blackThreshold, c.black);
    EXPECT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(readFile(kFile), before);
  }
}

struct MissingSetCase {
  const char* name;
  const char* file;  // content of the calibration file; null for none
  const char* warning;
};

// The warning names the file that was read and the sets it holds, so that a wrong working
// directory or set name shows at once; a flat pair from an older file sits under the key
// "default", which names no port and so no set.
const MissingSetCase kMissingSetCases[] = {
    {"no file", nullptr,
     "No stored calibration for set \"lab\", port 4 in {file}, which does not exist"},
    {"no IR section",
     "root:\n  cam-calibration:\n    lab_port4: {white_tresh: 1, black_tresh: 2}\n",
     "No stored calibration for set \"lab\", port 4 in {file}; no sets stored for ir-calibration"},
    {"other sets and a flat pair",
     "root:\n  ir-calibration:\n    white_tresh: 1\n    black_tresh: 2\n"
     "    field_port4: {white_tresh: 1, black_tresh: 2}\n"
     "    field_port5: {white_tresh: 1, black_tresh: 2}\n"
     "    my_port_a: {white_tresh: 1, black_tresh: 2}\n",
     "No stored calibration for set \"lab\", port 4 in {file}; sets stored for ir-calibration: "
     "\"field\"; other keys there: \"my_port_a\", \"default\""},
};

TEST_F(CalibrationRoutineTest, MissingSetWarningNamesTheFileAndTheStoredSets) {
  ScriptedSensor& four = sensor(4, {1});
  for (const MissingSetCase& c : kMissingSetCases) {
    SCOPED_TRACE(c.name);
    fs::remove(kFile);
    if (c.file != nullptr) {
      std::ofstream(kFile) << c.file;
    }
    capture->clear();
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&four}, 5.0f, true, "lab"));
    EXPECT_EQ(messages(), std::vector<std::string>{withFile(c.warning)});
  }
}

struct Interrupted {};
void interrupt() { throw Interrupted{}; }

// An interruption while sampling (Ctrl-C from Python) leaves the call before any sensor is
// calibrated or anything stored; without it the same call would calibrate and store.
TEST_F(CalibrationRoutineTest, InterruptionWhileSamplingChangesNothing) {
  ScriptedSensor& first = sensor(0, {100, 900});
  ScriptedSensor& second = sensor(1, {120, 880});
  first.setCalibration(7, 3);
  second.setCalibration(8, 4);
  hal::setInterruptionCheck(&interrupt);
  EXPECT_THROW(IRSensorCalibration::calibrateSensors(all(), 40000.0f, false, "default"),
               Interrupted);
  hal::setInterruptionCheck(nullptr);

  EXPECT_EQ(first.whiteThreshold, 3);
  EXPECT_EQ(first.blackThreshold, 7);
  EXPECT_EQ(second.whiteThreshold, 4);
  EXPECT_EQ(second.blackThreshold, 8);
  EXPECT_FALSE(readFile(kFile));
  EXPECT_EQ(sink.messages, std::vector<std::string>{kReadData});
}

// All pairs of one calibration reach the file in one write under one hold of the lock: a reader
// never sees one sensor's new pair beside another's old one, while a calibration per sensor
// would show that between its writes. The file is the one that a store per sensor gives.
TEST_F(CalibrationRoutineTest, OneCalibrationIsOneWrite) {
  // The reader is a thread rather than a forked process: a child forked from a process with
  // threads (the logging flusher) may deadlock on a lock that another thread held at the fork,
  // as it does under the sanitizers.
  std::atomic<bool> done{false};
  int reads = 0;
  std::vector<std::string> mixed;
  std::thread reader([&] {
    while (!done.load()) {
      const std::optional<std::string> text = readFile(kFile);
      if (!text || text->empty()) {
        continue;
      }
      try {
        const YAML::Node section = YAML::Load(*text)["root"]["ir-calibration"];
        if (section["default_port0"] && section["default_port1"]) {
          ++reads;
          if (section["default_port0"]["black_tresh"].as<float>() !=
              section["default_port1"]["black_tresh"].as<float>()) {
            mixed.push_back(*text);
          }
        }
      } catch (const YAML::Exception&) {
        mixed.push_back(*text);  // a file caught half written
      }
    }
  });
  int failures = 0;
  for (int i = 0; i < 150; ++i) {
    const std::uint16_t low = static_cast<std::uint16_t>(i % 2 == 0 ? 100 : 200);
    const std::uint16_t high = static_cast<std::uint16_t>(i % 2 == 0 ? 900 : 950);
    ScriptedSensor left(0, {low, high}, trace);
    ScriptedSensor right(1, {low, high}, trace);
    failures += !IRSensorCalibration::calibrateSensors({&left, &right}, 0.04f, false, "default");
    trace.clear();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(mixed.empty()) << mixed.front();
  EXPECT_EQ(readFile(kFile),
            "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 200\n"
            "      black_tresh: 950\n    default_port1:\n      white_tresh: 200\n"
            "      black_tresh: 950");
}

TEST_F(CalibrationRoutineTest, StoreKeysFollowSetNameAndPort) {
  sensor(3, {100, 900});
  for (const std::string setName : {"lab", "", "default"}) {
    SCOPED_TRACE(setName);
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors(all(), 0.02f, false, setName));
  }
  EXPECT_EQ(readFile(kFile),
            "root:\n  ir-calibration:\n    lab_port3:\n      white_tresh: 100\n"
            "      black_tresh: 900\n    _port3:\n      white_tresh: 100\n"
            "      black_tresh: 900\n    default_port3:\n      white_tresh: 100\n"
            "      black_tresh: 900");
}

TEST_F(CalibrationRoutineTest, EmptySensorList) {
  // Fresh: waits out the duration, then gives up without touching the file.
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors({}, 1.0f, false, "default"));
  EXPECT_GE(clock.now, kStart + 1000 * kMs);
  EXPECT_EQ(sink.messages, std::vector<std::string>{kReadData});
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Collecting Sensor Values", "No sensor values collected."}));
  EXPECT_FALSE(readFile(kFile));

  // Stored set: an empty confirmation and nothing stored.
  sink.messages.clear();
  capture->clear();
  EXPECT_TRUE(IRSensorCalibration::calibrateSensors({}, 1.0f, true, "default"));
  EXPECT_EQ(sink.messages,
            std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[]})"});
  EXPECT_EQ(messages(), std::vector<std::string>{"All sensors calibrated successfully."});
  EXPECT_FALSE(readFile(kFile));
}

// A null sensor or an unusable duration is refused before anything is read, published, loaded
// or stored.
TEST_F(CalibrationRoutineTest, BadArgumentsAreRefusedBeforeAnythingHappens) {
  sensor(0, {100, 900});
  const std::vector<IRSensor*> withNull{sensors[0].get(), nullptr};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  capture->clear();

  EXPECT_THROW(IRSensorCalibration::collectValues(withNull, 0.05f), std::invalid_argument);
  EXPECT_THROW(IRSensorCalibration::calibrateSensors(withNull, 0.05f, false, "default"),
               std::invalid_argument);
  EXPECT_THROW(IRSensorCalibration::calibrateSensors(withNull, 0.05f, true, "default"),
               std::invalid_argument);
  for (const float duration : {nan, inf, 1e13f}) {
    SCOPED_TRACE(duration);
    EXPECT_THROW(IRSensorCalibration::collectValues(all(), duration), std::invalid_argument);
    EXPECT_THROW(IRSensorCalibration::calibrateSensors(all(), duration, false, "default"),
                 std::invalid_argument);
  }
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(hal::StatusChannel::instance().activity(), "idle");
  EXPECT_FALSE(readFile(kFile));

  // The stored-set path does not use the duration at all.
  std::ofstream(kFile) << "root:\n  ir-calibration:\n    default_port0:\n"
                          "      white_tresh: 100\n      black_tresh: 900\n";
  EXPECT_TRUE(IRSensorCalibration::calibrateSensors(all(), nan, true, "default"));
}

// Calibration file errors leave the routine as exceptions, after the thresholds were set and
// without a confirmation.
TEST_F(CalibrationRoutineTest, FileErrorsPropagate) {
  ScriptedSensor& s = sensor(0, {100, 900});
  std::ofstream(kFile) << "root: [unclosed\n";

  EXPECT_THROW(IRSensorCalibration::calibrateSensors(all(), 0.04f, false, "default"),
               YAML::ParserException);
  EXPECT_EQ(s.blackThreshold, 900);
  EXPECT_EQ(sink.messages, std::vector<std::string>{kReadData});

  EXPECT_THROW(IRSensorCalibration::calibrateSensors(all(), 0.04f, true, "default"),
               YAML::ParserException);
  EXPECT_EQ(readFile(kFile), "root: [unclosed\n");
}

}  // namespace
}  // namespace libtern::sensors::ir
