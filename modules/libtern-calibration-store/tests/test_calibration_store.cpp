#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtern/calibration/CalibrationStore.hpp"
#include "logging/testing.hpp"

namespace libtern::calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "kestrl.calibration.yml";

std::optional<std::string> readFile() {
  std::ifstream in(kFile, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& content) {
  std::ofstream(kFile, std::ios::binary) << content;
}

// Every test runs in its own empty working directory, since the store always uses
// "./kestrl.calibration.yml".
class CalibrationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = fs::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() /
          ("libtern-store-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(dir);
  }

  fs::path previous;
  fs::path dir;
};

// One call on the store: a load with its expected pair, or a store (black first, as the call).
struct Op {
  bool isStore;
  CalibrationKind kind;
  std::string setKey;
  std::vector<float> expected;  // load: [white, black]; store: [black, white] to write
};

Op load(CalibrationKind kind, std::string key, float white, float black) {
  return {false, kind, std::move(key), {white, black}};
}
Op store(float black, float white, CalibrationKind kind, std::string key) {
  return {true, kind, std::move(key), {black, white}};
}

struct Case {
  const char* name;
  std::optional<std::string> before;  // file content before the calls; none: no file
  std::vector<Op> ops;
  std::optional<std::string> after;  // exact file content after the calls; none: no file
};

constexpr auto Ir = CalibrationKind::Ir;
constexpr auto Cam = CalibrationKind::Cam;

const std::string kFlatSection =
    "root:\n  ir-calibration:\n    white_tresh: 100\n    black_tresh: 900\n";

const Case kCases[] = {
    // Nothing stored yet reads as zeros and creates nothing.
    {"missing file", std::nullopt, {load(Ir, "default_port0", 0, 0)}, std::nullopt},
    {"empty file", "", {load(Ir, "default_port0", 0, 0)}, ""},
    {"comment only", "# no calibration yet\n", {load(Ir, "default_port0", 0, 0)},
     "# no calibration yet\n"},
    {"no root", "other: 1\n", {load(Ir, "default_port0", 0, 0)}, "other: 1\n"},
    {"no section", "root:\n  cam-calibration: {}\n", {load(Ir, "default_port0", 0, 0)},
     "root:\n  cam-calibration: {}\n"},
    {"no set key",
     "root:\n  ir-calibration:\n    lab_port0:\n      white_tresh: 1\n      black_tresh: 2\n",
     {load(Ir, "default_port0", 0, 0)},
     "root:\n  ir-calibration:\n    lab_port0:\n      white_tresh: 1\n      black_tresh: 2\n"},

    // The first write lays out the whole document; white is listed first, black is passed first.
    {"first store",
     std::nullopt,
     {store(870, 120.5f, Ir, "default_port0"), load(Ir, "default_port0", 120.5f, 870)},
     "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 120.5\n"
     "      black_tresh: 870"},
    {"store into empty file",
     "",
     {store(800, 200, Ir, "default_port0"), load(Ir, "default_port0", 200, 800)},
     "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 200\n"
     "      black_tresh: 800"},
    {"float text", std::nullopt, {store(0.1f, 0.1f, Ir, "s")},
     "root:\n  ir-calibration:\n    s:\n      white_tresh: 0.100000001\n"
     "      black_tresh: 0.100000001"},

    // Entries beside the one written survive, in their order.
    {"second set key and second kind",
     std::nullopt,
     {store(900, 100, Ir, "default_port0"), store(880, 120, Ir, "default_port1"),
      store(700, 300, Cam, "front"), load(Ir, "default_port0", 100, 900),
      load(Ir, "default_port1", 120, 880), load(Cam, "front", 300, 700),
      load(Cam, "default_port0", 0, 0)},
     "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 100\n"
     "      black_tresh: 900\n    default_port1:\n      white_tresh: 120\n"
     "      black_tresh: 880\n  cam-calibration:\n    front:\n      white_tresh: 300\n"
     "      black_tresh: 700"},
    {"unknown kind",
     std::nullopt,
     {store(2, 1, static_cast<CalibrationKind>(7), "k"),
      load(static_cast<CalibrationKind>(7), "k", 1, 2), load(Ir, "k", 0, 0)},
     "root:\n  unknown-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 2"},
    {"other top-level keys kept and values replaced in place",
     "version: 2\nroot:\n  ir-calibration:\n    a:\n      black_tresh: 5\n"
     "      white_tresh: 4\n      note: x\nnotes: keep me\n",
     {store(9, 8, Ir, "a")},
     "version: 2\nroot:\n  ir-calibration:\n    a:\n      black_tresh: 9\n"
     "      white_tresh: 8\n      note: x\nnotes: keep me"},

    // A flat section reads as the set "default" and is moved there by the next write.
    {"flat section read",
     kFlatSection,
     {load(Ir, "default", 100, 900), load(Ir, "default_port0", 0, 0)},
     kFlatSection},
    {"flat section moved by store",
     kFlatSection,
     {store(880, 120, Ir, "default_port0"), load(Ir, "default", 100, 900)},
     "root:\n  ir-calibration:\n    default:\n      white_tresh: 100\n"
     "      black_tresh: 900\n    default_port0:\n      white_tresh: 120\n"
     "      black_tresh: 880"},
    {"flat section with a text white value is not moved",
     "root:\n  ir-calibration:\n    white_tresh: [1]\n    black_tresh: 900\n",
     {store(2, 1, Ir, "k")},
     "root:\n  ir-calibration:\n    white_tresh: [1]\n    black_tresh: 900\n"
     "    k:\n      white_tresh: 1\n      black_tresh: 2"},
};

TEST_F(CalibrationStoreTest, LoadsAndStoresAsTheTableSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(kFile);
    if (c.before) {
      writeFile(*c.before);
    }
    for (const Op& op : c.ops) {
      SCOPED_TRACE(op.setKey);
      if (op.isStore) {
        CalibrationStore::instance().store(op.expected[0], op.expected[1], op.kind, op.setKey);
      } else {
        EXPECT_EQ(CalibrationStore::instance().load(op.kind, op.setKey), op.expected);
      }
    }
    EXPECT_EQ(readFile(), c.after);
  }
}

TEST_F(CalibrationStoreTest, KindNames) {
  EXPECT_EQ(calibrationKindName(CalibrationKind::Ir), "ir-calibration");
  EXPECT_EQ(calibrationKindName(CalibrationKind::Cam), "cam-calibration");
  EXPECT_EQ(calibrationKindName(static_cast<CalibrationKind>(-1)), "unknown-calibration");
  EXPECT_EQ(CalibrationStore::instance().filePath, "./kestrl.calibration.yml");
}

struct ErrorCase {
  const char* name;
  std::string before;
  bool viaStore;
  std::string messageEnd;  // the YAML library's message ends so
};

const ErrorCase kErrorCases[] = {
    {"missing black", "root:\n  ir-calibration:\n    k:\n      white_tresh: 100\n", false,
     "bad conversion"},
    {"missing white", "root:\n  ir-calibration:\n    k:\n      black_tresh: 100\n", false,
     "bad conversion"},
    {"not a number", "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n"
                     "      black_tresh: dark\n",
     false, "bad conversion"},
    {"flat section not a number", "root:\n  ir-calibration:\n    white_tresh: 1\n"
                                  "    black_tresh: dark\n",
     true, "bad conversion"},
    {"unparsable on load", "root: [unclosed\n", false, "end of sequence flow not found"},
    {"unparsable on store", "root: [unclosed\n", true, "end of sequence flow not found"},
    {"root is a plain value", "root: 5\n", true, "operator[] call on a scalar (key: \"ir-calibration\")"},
};

TEST_F(CalibrationStoreTest, YamlErrorsPropagateAndLeaveTheFileAlone) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    writeFile(c.before);
    try {
      if (c.viaStore) {
        CalibrationStore::instance().store(2, 1, Ir, "k");
      } else {
        CalibrationStore::instance().load(Ir, "k");
      }
      ADD_FAILURE() << "no exception";
    } catch (const YAML::Exception& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.ends_with(c.messageEnd)) << what;
    }
    EXPECT_EQ(readFile(), c.before);
  }
}

TEST_F(CalibrationStoreTest, LoadLogsTheWhiteTextAsWritten) {
  writeFile("root:\n  ir-calibration:\n    k:\n      white_tresh: 120.50\n"
            "      black_tresh: 870\n    m:\n      black_tresh: 1\n");
  logging::testing::LogCapture capture;
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{120.5f, 870}));
  EXPECT_THROW(CalibrationStore::instance().load(Ir, "m"), YAML::BadConversion);
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "absent"), (std::vector<float>{0, 0}));

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, logging::Level::info);
  EXPECT_EQ(lines[0].message, "120.50");
  EXPECT_TRUE(lines[0].source.ends_with("CalibrationStore.cpp")) << lines[0].source;
  EXPECT_EQ(lines[1].message, "");
}

// A write that fails half-way (here: the file size limit, as on a full disk) reports the failure
// and leaves the previous calibration in place, with no stray temporary file.
TEST_F(CalibrationStoreTest, FailedWriteKeepsTheOldFile) {
  CalibrationStore::instance().store(900, 100, Ir, "default_port0");
  const auto before = readFile();
  ASSERT_TRUE(before);

  rlimit previousLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previousLimit;
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    CalibrationStore::instance().store(880, 120, Ir, "default_port1");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write calibration file ./kestrl.calibration.yml: File too large");
  }
  ::setrlimit(RLIMIT_FSIZE, &previousLimit);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(readFile(), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{kFile});
}

}  // namespace
}  // namespace libtern::calibration
