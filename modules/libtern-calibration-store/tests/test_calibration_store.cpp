#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libtern/calibration/CalibrationStore.hpp"
#include "libtern/hal/Time.hpp"
#include "logging/testing.hpp"

namespace libtern::calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "kestrl.calibration.yml";

using logging::testing::readFile;

void writeFile(const std::string& content) { std::ofstream(kFile, std::ios::binary) << content; }

// Every test runs in its own empty working directory, since the store always uses
// "./kestrl.calibration.yml".
class CalibrationStoreTest : public ::testing::Test {
 protected:
  logging::testing::ScratchDirectory scratch{"store"};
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

const std::string kStoredK =
    "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 2\n";

const Case kCases[] = {
    // Nothing stored yet reads as zeros and creates nothing.
    {"missing file", std::nullopt, {load(Ir, "default_port0", 0, 0)}, std::nullopt},
    {"empty file", "", {load(Ir, "default_port0", 0, 0)}, ""},
    {"comment only",
     "# no calibration yet\n",
     {load(Ir, "default_port0", 0, 0)},
     "# no calibration yet\n"},
    {"no root", "other: 1\n", {load(Ir, "default_port0", 0, 0)}, "other: 1\n"},
    {"no section",
     "root:\n  cam-calibration: {}\n",
     {load(Ir, "default_port0", 0, 0)},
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
    {"float text",
     std::nullopt,
     {store(0.1f, 0.1f, Ir, "s")},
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

    {"a flow-style file keeps its style when it reads back",
     "root: {other: 1}\n",
     {store(2, 1, Ir, "k"), load(Ir, "k", 1, 2)},
     "root: {other: 1, ir-calibration: {k: {white_tresh: 1, black_tresh: 2}}}"},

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
    EXPECT_EQ(readFile(kFile), c.after);
  }
}

TEST_F(CalibrationStoreTest, KindNames) {
  EXPECT_EQ(calibrationKindName(CalibrationKind::Ir), "ir-calibration");
  EXPECT_EQ(calibrationKindName(CalibrationKind::Cam), "cam-calibration");
  EXPECT_EQ(calibrationKindName(static_cast<CalibrationKind>(-1)), "unknown-calibration");
  EXPECT_EQ(CalibrationStore::instance().filePath, "./kestrl.calibration.yml");
}

enum class Error { conversion, parse, subscript };

struct ErrorCase {
  const char* name;
  std::string before;
  bool viaStore;
  Error error;
  std::string message;  // exactly
};

// Conversion and parse errors keep the YAML library's types and its message whole, after the
// place: the file and, for a value, its key path. A missing key is the library's conversion error
// ("bad conversion", with no position since there is no value); an unclosed flow is placed
// where the parser gave up, at the end of the file.
const ErrorCase kErrorCases[] = {
    {"missing black", "root:\n  ir-calibration:\n    k:\n      white_tresh: 100\n", false,
     Error::conversion, "./kestrl.calibration.yml: root.ir-calibration.k.black_tresh: bad conversion"},
    {"missing white", "root:\n  ir-calibration:\n    k:\n      black_tresh: 100\n", false,
     Error::conversion, "./kestrl.calibration.yml: root.ir-calibration.k.white_tresh: bad conversion"},
    {"not a number",
     "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n"
     "      black_tresh: dark\n",
     false, Error::conversion,
     "./kestrl.calibration.yml: root.ir-calibration.k.black_tresh: yaml-cpp: error at line 5, "
     "column 20: bad conversion"},
    {"flat section not a number",
     "root:\n  ir-calibration:\n    white_tresh: 1\n"
     "    black_tresh: [dark]\n",
     true, Error::conversion,
     "./kestrl.calibration.yml: root.ir-calibration.black_tresh: yaml-cpp: error at line 4, "
     "column 18: bad conversion"},
    {"unparsable on load", "root:\n  a: 1\n  b: [unclosed\n", false, Error::parse,
     "./kestrl.calibration.yml: yaml-cpp: error at line 4, column 1: end of sequence flow not "
     "found"},
    {"unparsable on store", "root: [unclosed\n", true, Error::parse,
     "./kestrl.calibration.yml: yaml-cpp: error at line 2, column 1: end of sequence flow not "
     "found"},
    {"root is a plain value", "root: 5\n", true, Error::subscript,
     "yaml-cpp: error at line 1, column 7: operator[] call on a scalar (key: \"ir-calibration\")"},
    // A mapping that the store reads or writes (the kind's section, the set entry) may not hold
    // a key twice: it reads as its first entry, while a rewrite keeps both and migration moves
    // only the first.
    {"duplicate flat pair on load",
     "root:\n  ir-calibration:\n    white_tresh: 1\n    black_tresh: 2\n"
     "    white_tresh: 3\n    black_tresh: 4\n",
     false, Error::parse,
     "./kestrl.calibration.yml: root.ir-calibration: yaml-cpp: error at line 5, column 5: "
     "duplicate key \"white_tresh\""},
    {"duplicate flat pair on store",
     "root:\n  ir-calibration:\n    white_tresh: 1\n    black_tresh: 2\n"
     "    white_tresh: 3\n    black_tresh: 4\n",
     true, Error::parse,
     "./kestrl.calibration.yml: root.ir-calibration: yaml-cpp: error at line 5, column 5: "
     "duplicate key \"white_tresh\""},
    {"duplicate set key", "root:\n  ir-calibration:\n    k: {white_tresh: 1}\n    k: {}\n",
     true, Error::parse,
     "./kestrl.calibration.yml: root.ir-calibration: yaml-cpp: error at line 4, column 5: "
     "duplicate key \"k\""},
    {"duplicate threshold",
     "root:\n  ir-calibration:\n    k: {white_tresh: 1, white_tresh: 2}\n", false, Error::parse,
     "./kestrl.calibration.yml: root.ir-calibration.k: yaml-cpp: error at line 3, column 25: "
     "duplicate key \"white_tresh\""},
};

TEST_F(CalibrationStoreTest, YamlErrorsSayWhereAndLeaveTheFileAlone) {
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
      EXPECT_EQ(std::string(e.what()), c.message);
      switch (c.error) {
        case Error::conversion: EXPECT_TRUE(dynamic_cast<const YAML::BadConversion*>(&e)); break;
        case Error::parse: EXPECT_TRUE(dynamic_cast<const YAML::ParserException*>(&e)); break;
        case Error::subscript: EXPECT_TRUE(dynamic_cast<const YAML::BadSubscript*>(&e)); break;
      }
    }
    EXPECT_EQ(readFile(kFile), c.before);
  }
}

// Duplicate keys outside the kind's section and the set entry read or written are ignored on
// read (lookups see the first) and kept on write.
TEST_F(CalibrationStoreTest, DuplicateKeysElsewhereAreIgnoredAndKept) {
  struct DuplicateCase {
    const char* name;
    std::string before;
    std::string after;  // after store(2, 1, Ir, "k")
  };
  const std::string k20 = "  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 20\n";
  const std::string k2 = "  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 2";
  const DuplicateCase cases[] = {
      {"top level", "note: 1\nnote: 2\nroot:\n" + k20, "note: 1\nnote: 2\nroot:\n" + k2},
      {"under root", "root:\n  x: 1\n  x: 2\n" + k20, "root:\n  x: 1\n  x: 2\n" + k2},
      {"another section", "root:\n  cam-calibration:\n    a: 1\n    a: 2\n" + k20,
       "root:\n  cam-calibration:\n    a: 1\n    a: 2\n" + k2},
      {"another set entry",
       "root:\n  ir-calibration:\n    m: {white_tresh: 1, white_tresh: 1}\n"
       "    k: {white_tresh: 1, black_tresh: 20}\n",
       "root:\n  ir-calibration:\n    m: {white_tresh: 1, white_tresh: 1}\n"
       "    k: {white_tresh: 1, black_tresh: 2}"},
  };
  for (const DuplicateCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.before);
    EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 20}));
    CalibrationStore::instance().store(2, 1, Ir, "k");
    EXPECT_EQ(readFile(kFile), c.after);
    EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 2}));
  }
}

// The emitter writes keys over 1024 bytes as "? key", which the YAML library reads back in a
// block mapping but not in a flow mapping ("{ ?kkk"): such a file is rewritten in block style
// instead of being replaced by text that no later call could read.
TEST_F(CalibrationStoreTest, LongKeysInAFlowStyleFileStayReadable) {
  const std::string longKey(1100, 'k');
  writeFile("root: {other: 1}\n");
  CalibrationStore::instance().store(2, 1, Ir, longKey);
  CalibrationStore::instance().store(4, 3, Ir, "short");

  EXPECT_EQ(CalibrationStore::instance().load(Ir, longKey), (std::vector<float>{1, 2}));
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "short"), (std::vector<float>{3, 4}));
  EXPECT_EQ(YAML::Load(*readFile(kFile))["root"]["other"].as<int>(), 1);
}

TEST_F(CalibrationStoreTest, LoadLogsTheWhiteTextAsWritten) {
  writeFile(
      "root:\n  ir-calibration:\n    k:\n      white_tresh: 120.50\n"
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
  const auto before = readFile(kFile);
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

  EXPECT_EQ(readFile(kFile), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{kFile, std::string(kFile) + ".lock"}));
}

// Runs `body` in a child process and returns once it has ended; a failed expectation in the
// child shows as a non-zero exit status.
void inChild(const std::function<void()>& body, pid_t* pid = nullptr) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (pid != nullptr) {
    *pid = child;
  }
}

int waitFor(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each write reads the file, adds its entry and replaces the file: without a lock shared by the
// processes, a writer replaces the file with a document read before the other's last write.
TEST_F(CalibrationStoreTest, TwoProcessesWritingAtOnceKeepEveryEntry) {
  constexpr int kPerProcess = 150;
  std::vector<pid_t> children(2);
  for (int p = 0; p < 2; ++p) {
    inChild(
        [p] {
          for (int i = 0; i < kPerProcess; ++i) {
            CalibrationStore::instance().store(static_cast<float>(i + 1), static_cast<float>(p), Ir,
                                               fmt::format("p{}_{}", p, i));
          }
        },
        &children[p]);
  }
  for (const pid_t child : children) {
    EXPECT_EQ(waitFor(child), 0);
  }
  int kept = 0;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i) {
      const auto pair = CalibrationStore::instance().find(Ir, fmt::format("p{}_{}", p, i));
      kept += pair == std::vector<float>{static_cast<float>(p), static_cast<float>(i + 1)};
    }
  }
  EXPECT_EQ(kept, 2 * kPerProcess);
}

// A writer killed between creating its temporary file and the rename leaves the file behind; the
// next write removes it once its process is gone, and leaves those of live processes alone.
TEST_F(CalibrationStoreTest, WriteRemovesTemporaryFilesOfWritersThatAreGone) {
  pid_t gone = 0;
  inChild([] {}, &gone);
  waitFor(gone);
  const std::string prefix = std::string(kFile) + ".tmp-";
  const std::string stale = fmt::format("{}{}-0badf00d", prefix, gone);
  const std::string live = fmt::format("{}{}-0badf00d", prefix, ::getppid());
  const std::string other = prefix + "notes";
  for (const std::string& name : {stale, live, other}) {
    std::ofstream(name) << "partial";
  }

  CalibrationStore::instance().store(2, 1, Ir, "k");

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 2}));
}

// A store that changes no value leaves the file as it is, byte for byte (in a read-only
// directory a rewrite would fail after the thresholds were applied); a flat pair still moves.
TEST_F(CalibrationStoreTest, StoreThatChangesNoValueLeavesTheFileAlone) {
  struct NoChangeCase {
    const char* name;
    std::string before;
    bool rewritten;
  };
  const NoChangeCase cases[] = {
      {"same pair", "# by hand\n" + kStoredK, false},
      {"same pair, other spelling",
       "root: {ir-calibration: {k: {black_tresh: 2.0, white_tresh: 1e0}}}", false},
      {"flat pair of the same values",
       "root:\n  ir-calibration:\n    white_tresh: 1\n    black_tresh: 2\n", true},
      {"other black",
       "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 3\n", true},
      {"value that does not read",
       "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: x\n", true},
  };
  for (const NoChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.before);
    CalibrationStore::instance().store(2, 1, Ir, "k");
    EXPECT_EQ(readFile(kFile) != c.before, c.rewritten);
    EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 2}));
  }
}

// A directory where no file can be created (here: one that has been removed, which stops root
// too) fails with the cause, not with a size query of the file that was never created.
TEST_F(CalibrationStoreTest, FileThatCannotBeCreatedReportsTheCause) {
  const fs::path gone = fs::current_path() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  try {
    CalibrationStore::instance().store(2, 1, Ir, "k");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write calibration file ./kestrl.calibration.yml: No such file or directory");
  }
  fs::current_path(gone.parent_path());
}

// A symbolic link stays a link and the file it names gets the new content, written beside that
// file; a hard-linked file is rewritten in place, so every name sees the new content.
TEST_F(CalibrationStoreTest, LinksKeepPointingAtTheStoredContent) {
  fs::create_directory("elsewhere");
  std::ofstream("elsewhere/real.yml") << kStoredK;
  fs::create_symlink("elsewhere/real.yml", kFile);
  CalibrationStore::instance().store(20, 10, Ir, "k");
  EXPECT_TRUE(fs::is_symlink(kFile));
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{10, 20}));
  EXPECT_EQ(
      YAML::Load(*readFile("elsewhere/real.yml"))["root"]["ir-calibration"]["k"]["black_tresh"]
          .as<float>(),
      20);
  EXPECT_TRUE(fs::exists("elsewhere/real.yml.lock"));
  EXPECT_FALSE(fs::exists(std::string(kFile) + ".lock"));

  fs::remove(kFile);
  std::ofstream("other-name.yml") << kStoredK;
  fs::create_hard_link("other-name.yml", kFile);
  CalibrationStore::instance().store(40, 30, Ir, "k");
  EXPECT_EQ(fs::hard_link_count(kFile), 2u);
  EXPECT_EQ(readFile("other-name.yml"), readFile(kFile));
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{30, 40}));
}

TEST_F(CalibrationStoreTest, LinkToNothingIsAnErrorOnLoadAndStore) {
  fs::create_symlink("missing/real.yml", kFile);
  const std::string message =
      "Calibration file ./kestrl.calibration.yml is a symbolic link to missing/real.yml, which "
      "does not exist";
  for (const bool viaStore : {false, true}) {
    SCOPED_TRACE(viaStore ? "store" : "load");
    try {
      if (viaStore) {
        CalibrationStore::instance().store(2, 1, Ir, "k");
      } else {
        CalibrationStore::instance().load(Ir, "k");
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_TRUE(fs::is_symlink(kFile));
}

// Anything but a regular file at the lock path is refused, before the calibration file is read:
// a link is not followed (to create a file elsewhere), a FIFO is not waited on.
TEST_F(CalibrationStoreTest, LockPathThatIsNotARegularFileIsRefused) {
  const std::string lock = std::string(kFile) + ".lock";
  struct LockCase {
    const char* name;
    std::function<void()> make;
  };
  const LockCase cases[] = {
      {"link to a file", [&] { fs::create_symlink("target", lock); }},
      {"dangling link", [&] { fs::create_symlink("nowhere/target", lock); }},
      {"directory", [&] { fs::create_directory(lock); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kStoredK);
    std::ofstream("target") << "";
    c.make();
    try {
      CalibrationStore::instance().store(9, 8, Ir, "k");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot lock the calibration file: ./kestrl.calibration.yml.lock is not a "
                "regular file");
    }
    EXPECT_EQ(readFile(kFile), kStoredK);
    EXPECT_EQ(readFile("target"), "");
    fs::remove(lock);
  }
}

struct Interrupted {};
void interrupt() { throw Interrupted{}; }

// A lock held by another writer (here another open file description, which excludes like
// another process) is waited for a bounded time, and an interruption ends the wait.
TEST_F(CalibrationStoreTest, HeldLockIsWaitedForBoundedAndInterruptibly) {
  writeFile(kStoredK);
  const std::string lock = std::string(kFile) + ".lock";
  const int holder = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  CalibrationStore& store = CalibrationStore::instance();
  store.lockWaitSeconds = 0.2;
  const auto start = std::chrono::steady_clock::now();
  try {
    store.store(9, 8, Ir, "k");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Timed out after 0.2 s waiting for the calibration file lock "
              "./kestrl.calibration.yml.lock: another process holds it");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  store.lockWaitSeconds = 3600;
  hal::setInterruptionCheck(&interrupt);
  EXPECT_THROW(store.store(9, 8, Ir, "k"), Interrupted);
  hal::setInterruptionCheck(nullptr);
  store.lockWaitSeconds = 10;
  EXPECT_EQ(readFile(kFile), kStoredK);

  ::close(holder);
  store.store(9, 8, Ir, "k");
  EXPECT_EQ(store.load(Ir, "k"), (std::vector<float>{8, 9}));
}

}  // namespace
}  // namespace libtern::calibration
