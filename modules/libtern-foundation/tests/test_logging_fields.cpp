// The two custom line fields: path shortening, project-relative display and elapsed time.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/formatters.hpp"
#include "logging/testing.hpp"

namespace {

std::string short_name(std::string_view displayed) {
  spdlog::memory_buf_t out;
  logging::detail::append_short_name(displayed, out);
  return {out.data(), out.size()};
}

std::string elapsed(std::optional<std::chrono::nanoseconds> value) {
  spdlog::memory_buf_t out;
  logging::detail::append_elapsed(value, out);
  return {out.data(), out.size()};
}

TEST(LoggingShortName, WritesTheExpectedName) {
  struct Case {
    const char* displayed;
    const char* expected;
  };
  const Case cases[] = {
      // Native module folders: the letter after "libtern-", then the base name.
      {"modules/libtern-hal/src/Analog.cpp", "h.Analog.cpp"},
      {"modules/libtern-sensor-ir/src/IRSensor.cpp", "s.IRSensor.cpp"},
      {"/home/dev/proj/modules/libtern-calibration-store/src/CalibrationStore.cpp",
       "c.CalibrationStore.cpp"},
      {"libtern-hal.cpp", "h.libtern-hal.cpp"},
      // Python packages: initials after "libtern/", which wins over "libtern-".
      {"/opt/venv/lib/site-packages/libtern/step/motion/drive.py", "s.m.drive.py"},
      {"modules/libtern-hal/libtern/step/a.py", "s.a.py"},
      {"libtern/drive.py", "drive.py"},
      {"libtern//step//drive.py", "s.drive.py"},
      {"libtern/./drive.py", "..drive.py"},
      {"libtern/step/", "s"},
      {"libtern/", ""},
      // "libtern-" with nothing usable after it falls back to plain abbreviation.
      {"src/libtern-/x/b.cpp", "s.l.x.b.cpp"},
      {"a/b/libtern-", "a.b.libtern-"},
      // Plain abbreviation: "." skipped, ".." kept as two dots, empty components skipped.
      {"C:/work/tools/run.py", "C.w.t.run.py"},
      {"run.py", "run.py"},
      {"/usr/lib/x.cpp", "u.l.x.cpp"},
      {"./a/../b//c/x.cpp", "a...b.c.x.cpp"},
      {"a/b/", "a.b."},
      {"", ""},
      // A first character spanning several bytes is written whole.
      {"/home/\u00fcber/\u00e9t\u00e9/x.py", "h.\u00fc.\u00e9.x.py"},
      {"site/libtern/\u00fcber/x.py", "\u00fc.x.py"},
      {"modules/libtern-\u00fcber/src/x.cpp", "\u00fc.x.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.displayed);
    EXPECT_EQ(short_name(c.displayed), c.expected);
  }
}

TEST(LoggingDisplayPath, ConvertsSeparatorsAndKeepsRelativePaths) {
  EXPECT_EQ(logging::display_path(nullptr), "");
  EXPECT_EQ(logging::display_path(""), "");
  EXPECT_EQ(logging::display_path("C:\\work\\tools\\run.py"), "C:/work/tools/run.py");
  EXPECT_EQ(logging::display_path("src\\a/b.cpp"), "src/a/b.cpp");
}

TEST(LoggingDisplayPath, StripsTheProjectRootOnlyAtAComponentBoundary) {
  struct Case {
    const char* path;
    std::optional<std::string> root;
    const char* expected;
  };
  const Case cases[] = {
      {"/w/proj/src/a.cpp", "/w/proj", "src/a.cpp"},
      {"/w/proj", "/w/proj", "."},
      // A sibling whose name merely starts with the root's name is not below it.
      {"/w/project2/a.cpp", "/w/proj", "/w/project2/a.cpp"},
      {"/w/proj/a.cpp", std::nullopt, "/w/proj/a.cpp"},
      {"/w/proj/a.cpp", "", "/w/proj/a.cpp"},
      {"w/proj/a.cpp", "w/proj", "w/proj/a.cpp"},
      {"/a.cpp", "/", "/a.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(logging::detail::relative_to_root(c.path, c.root), c.expected);
  }
}

TEST(LoggingElapsed, TruncatesToMillisecondsAndRightAligns) {
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<nanoseconds> value;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "    0.000s"},
      {nanoseconds(0), "    0.000s"},
      {nanoseconds(400'000), "    0.000s"},
      {nanoseconds(1'999'600'000), "    1.999s"},
      {nanoseconds(1'234'567'800'000), " 1234.567s"},
      {nanoseconds(99'999'999'000'000), "99999.999s"},
      // Wider values grow the field instead of being cut.
      {nanoseconds(100'000'000'000'000), "100000.000s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(elapsed(c.value), c.expected);
  }
}

TEST(LoggingElapsed, MatchesTheFixedPointFormatOfWholeMilliseconds) {
  // The field is defined as "{:>9.3f}s" of whole milliseconds over 1000.
  for (std::int64_t ms : {0LL, 1LL, 9LL, 10LL, 99LL, 100LL, 999LL, 1000LL, 1001LL, 59'999LL,
                          86'400'000LL, 99'999'999LL, 100'000'000LL, 123'456'789'012LL}) {
    for (std::int64_t extra_ns : {0LL, 1LL, 999'999LL}) {
      const std::chrono::nanoseconds value(ms * 1'000'000 + extra_ns);
      EXPECT_EQ(elapsed(value), fmt::format("{:>9.3f}s", static_cast<double>(ms) / 1000.0))
          << ms << " ms + " << extra_ns << " ns";
    }
  }
}

// Runs each case in a fresh directory tree and restores the working directory afterwards.
class ProjectRootTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(base_ / "proj" / "src" / "deep"); }
  std::string root_from(const std::filesystem::path& cwd) {
    std::filesystem::current_path(cwd);
    const auto root = logging::find_project_root();
    return root.value_or("<absent>");
  }

  logging::testing::ScratchDirectory scratch_{"root"};
  const std::filesystem::path& base_ = scratch_.path();
};

TEST_F(ProjectRootTest, FindsEachMarkerFromBelow) {
  const auto proj = base_ / "proj";
  for (const char* marker : {".git", "kestrel.project.yml", ".kestrel"}) {
    SCOPED_TRACE(marker);
    std::filesystem::create_directory(proj / marker);
    EXPECT_EQ(root_from(proj / "src" / "deep"), proj.string());
    EXPECT_EQ(root_from(proj), proj.string());
    std::filesystem::remove(proj / marker);
  }
  // A plain file counts as well as a directory.
  std::ofstream(proj / "kestrel.project.yml") << "name: x\n";
  EXPECT_EQ(root_from(proj / "src" / "deep"), proj.string());
}

TEST_F(ProjectRootTest, NearestDirectoryWins) {
  std::filesystem::create_directory(base_ / "proj" / ".git");
  std::filesystem::create_directory(base_ / "proj" / "src" / ".kestrel");
  EXPECT_EQ(root_from(base_ / "proj" / "src" / "deep"), (base_ / "proj" / "src").string());
}

TEST_F(ProjectRootTest, WithoutMarkersTheWorkingDirectoryIsTheRoot) {
  const auto deep = base_ / "proj" / "src" / "deep";
  // A dangling link named like a marker does not count: the test follows links.
  std::filesystem::create_symlink(base_ / "missing", base_ / "proj" / ".git");
  for (auto dir = base_; dir != dir.root_path(); dir = dir.parent_path()) {
    for (const char* marker : {".git", "kestrel.project.yml", ".kestrel"}) {
      if (std::filesystem::exists(dir / marker)) {
        GTEST_SKIP() << "the temporary directory lies inside a project: " << dir;
      }
    }
  }
  EXPECT_EQ(root_from(deep), deep.string());
}

}  // namespace
