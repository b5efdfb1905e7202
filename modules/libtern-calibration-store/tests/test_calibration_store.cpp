#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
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

// The names in `directory`, sorted.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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

// What storing the pair under `key` throws (a std::runtime_error's message), or "no exception".
std::string storeFailure(float black, float white, const std::string& key) {
  try {
    CalibrationStore::instance().store(black, white, Ir, key);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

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
     Error::conversion,
     "./kestrl.calibration.yml: root.ir-calibration.k.black_tresh: bad conversion"},
    {"missing white", "root:\n  ir-calibration:\n    k:\n      black_tresh: 100\n", false,
     Error::conversion,
     "./kestrl.calibration.yml: root.ir-calibration.k.white_tresh: bad conversion"},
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
    {"duplicate set key", "root:\n  ir-calibration:\n    k: {white_tresh: 1}\n    k: {}\n", true,
     Error::parse,
     "./kestrl.calibration.yml: root.ir-calibration: yaml-cpp: error at line 4, column 5: "
     "duplicate key \"k\""},
    {"duplicate threshold", "root:\n  ir-calibration:\n    k: {white_tresh: 1, white_tresh: 2}\n",
     false, Error::parse,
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
  const std::string k20 =
      "  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 20\n";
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
  EXPECT_EQ(storeFailure(880, 120, "default_port1"),
            "Cannot write calibration file ./kestrl.calibration.yml: File too large");
  ::setrlimit(RLIMIT_FSIZE, &previousLimit);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(readFile(kFile), before);
  EXPECT_EQ(namesIn("."), std::vector<std::string>{kFile});
}

// Runs `body` in a child process and returns once it has ended; a failed expectation in the
// child shows as a non-zero exit status.
void inChild(const std::function<void()>& body, pid_t* pid = nullptr) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An exception must not leave the child: it would go on to run the remaining tests.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in the child: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception in the child";
    }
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
  EXPECT_EQ(storeFailure(2, 1, "k"),
            "Cannot write calibration file ./kestrl.calibration.yml: No such file or directory");
  fs::current_path(gone.parent_path());
}

// A symbolic link stays a link and the file it names gets the new content, written beside that
// file; a hard-linked file is rewritten in place, so every name sees the new content. No lock
// file is left anywhere.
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
  EXPECT_EQ(namesIn("elsewhere"), std::vector<std::string>{"real.yml"});
  EXPECT_EQ(namesIn("."), (std::vector<std::string>{"elsewhere", kFile}));

  fs::remove(kFile);
  std::ofstream("other-name.yml") << kStoredK;
  fs::create_hard_link("other-name.yml", kFile);
  CalibrationStore::instance().store(40, 30, Ir, "k");
  EXPECT_EQ(fs::hard_link_count(kFile), 2u);
  EXPECT_EQ(readFile("other-name.yml"), readFile(kFile));
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{30, 40}));
}

// A symbolic link to a file that does not exist yet (a shared file set up before the first
// calibration) is a missing file: a load reads zeros, and a store creates the file it names, in
// that file's directory, keeping the link (through a chain of links too). Where the named file's
// directory does not exist, the store fails with the cause and creates nothing.
TEST_F(CalibrationStoreTest, LinkToNothingIsAMissingFile) {
  fs::create_directory("shared");
  fs::create_symlink("shared/hop.yml", kFile);
  fs::create_symlink("real.yml", "shared/hop.yml");  // relative to the link's own directory
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{0, 0}));
  EXPECT_EQ(CalibrationStore::instance().find(Ir, "k"), std::nullopt);
  EXPECT_TRUE(CalibrationStore::instance().setKeys(Ir).empty());

  CalibrationStore::instance().store(2, 1, Ir, "k");
  EXPECT_TRUE(fs::is_symlink(kFile));
  EXPECT_TRUE(fs::is_symlink("shared/hop.yml"));
  EXPECT_EQ(readFile("shared/real.yml"),
            "root:\n  ir-calibration:\n    k:\n      white_tresh: 1\n      black_tresh: 2");
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 2}));
  EXPECT_EQ(namesIn("shared"), (std::vector<std::string>{"hop.yml", "real.yml"}));

  fs::remove(kFile);
  fs::create_symlink("missing/real.yml", kFile);
  EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{0, 0}));
  EXPECT_EQ(storeFailure(2, 1, "k"),
            "Cannot write calibration file ./missing/real.yml: No such file or directory");
  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_TRUE(fs::is_symlink(kFile));
}

// Runs `body` in a child process that has become the unprivileged user nobody, in `directory`.
// Returns the child's exit status (77: the switch could not be made).
int asNobody(const fs::path& directory, const std::function<void()>& body) {
  pid_t child = 0;
  inChild(
      [&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          std::_Exit(77);
        }
        fs::current_path(directory);
        body();
      },
      &child);
  return waitFor(child);
}

// A directory where the user may not create files (here: root's, entered as nobody) holding a
// calibration file that the user may write: the store writes the file in place, with the
// read-back check, leaves no lock or temporary file, and a write that fails half-way (the file
// size limit, as a full disk) puts the old content back.
TEST_F(CalibrationStoreTest, ReadOnlyDirectoryWithAWritableFileIsWrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to enter a directory of root's as the unprivileged user nobody";
  }
  const fs::path directory = fs::current_path() / "readonly";
  fs::create_directory(directory);
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(directory / kFile) << kStoredK;
  fs::permissions(directory / kFile, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::group_write |
                                         fs::perms::others_read | fs::perms::others_write);
  const auto inode = fs::status(directory / kFile).permissions();

  const int status = asNobody(directory, [] {
    // The directory may not be written: without the in-place write this fails.
    EXPECT_NE(::access(".", W_OK), 0);
    CalibrationStore::instance().store(900, 100, Ir, "default_port0");
    EXPECT_EQ(CalibrationStore::instance().load(Ir, "default_port0"),
              (std::vector<float>{100, 900}));
  });
  if (status == 77) {
    GTEST_SKIP() << "cannot switch to the user nobody (65534)";
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(namesIn(directory), std::vector<std::string>{kFile});
  EXPECT_EQ(fs::status(directory / kFile).permissions(), inode);
  const std::string after = readFile(directory / kFile).value_or("");
  EXPECT_EQ(YAML::Load(after)["root"]["ir-calibration"]["default_port0"]["black_tresh"].as<float>(),
            900);
  EXPECT_EQ(YAML::Load(after)["root"]["ir-calibration"]["k"]["black_tresh"].as<float>(), 2);

  // A failed write in place puts the previous content back.
  EXPECT_EQ(asNobody(directory,
                     [&] {
                       std::signal(SIGXFSZ, SIG_IGN);
                       rlimit small{};
                       ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &small), 0);
                       small.rlim_cur = after.size() + 10;
                       ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
                       EXPECT_EQ(storeFailure(2, 1, std::string(200, 'x')),
                                 "Cannot write calibration file ./kestrl.calibration.yml: File "
                                 "too large");
                     }),
            0);
  EXPECT_EQ(readFile(directory / kFile), after);
  EXPECT_EQ(namesIn(directory), std::vector<std::string>{kFile});

  // A file that may not be written either fails with the directory's refusal.
  fs::permissions(directory / kFile, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(asNobody(directory,
                     [] {
                       EXPECT_EQ(storeFailure(3, 1, "k"),
                                 "Cannot write calibration file ./kestrl.calibration.yml: "
                                 "Permission denied");
                     }),
            0);
  EXPECT_EQ(readFile(directory / kFile), after);
}

// A calibration file mounted on its own (a container's single-file bind mount, here in a private
// mount namespace) cannot be replaced by a rename (EBUSY): it is written in place.
TEST_F(CalibrationStoreTest, FileMountedOnItsOwnIsWrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, for a bind mount in a private mount namespace";
  }
  std::ofstream("source.yml") << kStoredK;
  std::ofstream(kFile) << "";
  pid_t child = 0;
  inChild(
      [] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("source.yml", kFile, nullptr, MS_BIND, nullptr) != 0) {
          std::_Exit(77);
        }
        EXPECT_EQ(CalibrationStore::instance().load(Ir, "k"), (std::vector<float>{1, 2}));
        CalibrationStore::instance().store(900, 100, Ir, "default_port0");
        EXPECT_EQ(CalibrationStore::instance().load(Ir, "default_port0"),
                  (std::vector<float>{100, 900}));
      },
      &child);
  const int status = waitFor(child);
  if (status == 77) {
    GTEST_SKIP() << "cannot make a private mount namespace with a bind mount here";
  }
  EXPECT_EQ(status, 0);
  // The mount was the child's only: the file behind it got the content, the mount point did not.
  EXPECT_EQ(readFile(kFile), "");
  const std::string after = readFile("source.yml").value_or("");
  EXPECT_EQ(YAML::Load(after)["root"]["ir-calibration"]["default_port0"]["white_tresh"].as<float>(),
            100);
  EXPECT_EQ(namesIn("."), (std::vector<std::string>{kFile, "source.yml"}));
}

// Storing several pairs in one call gives the file that one store per pair gives, in files of
// every layout the store meets.
TEST_F(CalibrationStoreTest, StoreAllGivesTheFileOfOneStorePerPair) {
  const std::vector<StoredPair> pairs{{"default_port0", 900, 100},
                                      {"default_port1", 880, 120},
                                      {"default_port0", 901, 101},
                                      {std::string(1100, 'k'), 2, 1},
                                      {"same", 2, 1}};
  const std::optional<std::string> befores[] = {
      std::nullopt,
      "",
      "# by hand\nversion: 2\n",
      kFlatSection,
      "root: {other: 1, ir-calibration: {same: {black_tresh: 2.0, white_tresh: 1e0}}}\n",
      "note: 1\nnote: 2\nroot:\n  ir-calibration:\n    same: {white_tresh: 1, black_tresh: 2}\n",
  };
  for (const auto& before : befores) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, pairs.size()}) {
      SCOPED_TRACE(before.value_or("(no file)") + " / " + std::to_string(count) + " pairs");
      const std::vector<StoredPair> some(pairs.begin(), pairs.begin() + count);
      fs::remove(kFile);
      if (before) {
        writeFile(*before);
      }
      for (const StoredPair& pair : some) {
        CalibrationStore::instance().store(pair.blackThreshold, pair.whiteThreshold, Ir,
                                           pair.setKey);
      }
      const std::optional<std::string> oneByOne = readFile(kFile);

      fs::remove(kFile);
      if (before) {
        writeFile(*before);
      }
      CalibrationStore::instance().storeAll(Ir, some);
      EXPECT_EQ(readFile(kFile), oneByOne);
    }
  }
}

struct Interrupted {};
void interrupt() { throw Interrupted{}; }

// A lock held by another writer (here another open file description of the directory, which
// excludes like another process) is waited for a bounded time, and an interruption ends the wait.
// A store that changes no value does not wait at all.
TEST_F(CalibrationStoreTest, HeldLockIsWaitedForBoundedAndInterruptibly) {
  writeFile(kStoredK);
  const int holder = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  CalibrationStore& store = CalibrationStore::instance();
  store.lockWaitSeconds = 0.2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(storeFailure(9, 8, "k"),
            "Timed out after 0.2 s waiting for the calibration file lock on the directory " +
                fs::current_path().string() + ": another process holds it");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  store.lockWaitSeconds = 3600;
  hal::setInterruptionCheck(&interrupt);
  EXPECT_THROW(store.store(9, 8, Ir, "k"), Interrupted);
  // Nothing to write: decided before the lock, so neither a wait nor an interruption check.
  store.store(2, 1, Ir, "k");
  store.storeAll(Ir, {{"k", 2, 1}, {"k", 2, 1}});
  hal::setInterruptionCheck(nullptr);
  store.lockWaitSeconds = 10;
  EXPECT_EQ(readFile(kFile), kStoredK);

  ::close(holder);
  store.store(9, 8, Ir, "k");
  EXPECT_EQ(store.load(Ir, "k"), (std::vector<float>{8, 9}));
  EXPECT_EQ(namesIn("."), std::vector<std::string>{kFile});
}

}  // namespace
}  // namespace libtern::calibration
