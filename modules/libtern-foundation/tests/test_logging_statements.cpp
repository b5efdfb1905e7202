// Native log statements against the initialised logger: filtering before formatting, the
// source field of each statement, and whole lines when several threads log at once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "logging/testing.hpp"

namespace {

// Counts how often it is formatted, to show that disabled statements format nothing.
struct Counted {
  int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& value, fmt::format_context& ctx) const {
    ++*value.count;
    return fmt::formatter<int>::format(*value.count, ctx);
  }
};

namespace {

using logging::Level;

class LoggingStatementTest : public ::testing::Test {
 protected:
  void TearDown() override { logging::clear_filters(); }
};

TEST_F(LoggingStatementTest, DisabledStatementsAreNotFormatted) {
  logging::testing::LogCapture capture;
  int formatted = 0;
  LIBTERN_LOG(Level::debug, "value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  LIBTERN_LOG(Level::info, "value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[0].message, "value 1");
  // This file lives in the foundation module folder.
  EXPECT_EQ(lines[0].source, "f.test_logging_statements.cpp");
}

TEST_F(LoggingStatementTest, FileFilterBeatsPackageFilterBeatsGlobalLevel) {
  logging::testing::LogCapture capture;
  const char* hal = "/src/modules/libtern-hal/src/Analog.cpp";
  const char* ir = "/src/modules/libtern-sensor-ir/src/IRSensor.cpp";
  logging::set_global_level(Level::error);
  logging::set_package_level("libtern-", Level::trace);
  logging::set_package_level("libtern-hal", Level::critical);
  logging::set_file_level("IRSensor.cpp", Level::warn);

  // "libtern-" was added first, so it decides for the hal path too.
  EXPECT_TRUE(logging::is_enabled_for(Level::trace, hal));
  EXPECT_FALSE(logging::is_enabled_for(Level::info, ir));
  EXPECT_TRUE(logging::is_enabled_for(Level::warn, ir));
  EXPECT_FALSE(logging::is_enabled_for(Level::warn, "/elsewhere/x.cpp"));
  EXPECT_FALSE(logging::is_enabled_for(Level::warn, nullptr));

  logging::log_with_source(Level::warn, ir, "kept {braces}");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "s.IRSensor.cpp");
  EXPECT_EQ(lines[0].message, "kept {braces}");
}

TEST_F(LoggingStatementTest, PackageFragmentMatchesAnywhereInThePath) {
  logging::testing::LogCapture capture;
  struct Case {
    const char* fragment;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"libtern-hal", "/src/modules/libtern-hal/src/Analog.cpp", true},
      {"/src/modules", "/src/modules/libtern-hal/src/Analog.cpp", true},
      {"Analog.cpp", "/src/modules/libtern-hal/src/Analog.cpp", true},
      // Candidates that share a prefix with the fragment before the real occurrence.
      {"aab", "/x/aaab.cpp", true},
      {"libtern-hal", "/x/libtern-ha/libtern-halo.cpp", true},
      {"libtern-hal", "/x/libtern-ha/libtern-ha.cpp", false},
      {"Analog.cpp", "Analog.cp", false},
      {"analog", "/src/Analog.cpp", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fragment) + " in " + c.path);
    logging::clear_filters();
    logging::set_package_level(c.fragment, Level::trace);
    EXPECT_EQ(logging::is_enabled_for(Level::trace, c.path), c.matches);
  }
}

TEST_F(LoggingStatementTest, OutOfRangeLevelIsComparedByNumberAndWrittenAsInfo) {
  logging::testing::LogCapture capture;
  logging::set_global_level(Level::off);
  const auto beyond = static_cast<Level>(7);
  ASSERT_TRUE(logging::is_enabled_for(beyond, "a.cpp"));
  logging::log_with_source(beyond, "a.cpp", "beyond");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, Level::info);
}

// Reads the lines of the current log file (and the previous one, in case it just rotated)
// that carry `token`.
std::vector<std::string> log_lines_with(const std::string& token) {
  std::vector<std::string> found;
  for (const char* name : {".kestrel/logs/libtern.1.log", ".kestrel/logs/libtern.log"}) {
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) {
      if (line.find(token) != std::string::npos) {
        found.push_back(line);
      }
    }
  }
  return found;
}

TEST_F(LoggingStatementTest, ConcurrentThreadsWriteWholeLinesWithTheirOwnSource) {
  logging::testing::LogCapture capture;  // initialises logging in the working directory
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string token =
      fmt::format("concurrency-{}", std::chrono::steady_clock::now().time_since_epoch().count());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &token] {
      // Each thread logs from its own "module folder", whose letter shows in the source field.
      const std::string path =
          fmt::format("/x/modules/libtern-{}/src/Worker{}.cpp", static_cast<char>('a' + t), t);
      for (int i = 0; i < kLines; ++i) {
        if (logging::is_enabled_for(Level::info, path.c_str())) {
          logging::log_with_source(Level::info, path.c_str(),
                                   fmt::format("{} thread={} seq={}", token, t, i));
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  logging::core()->flush();

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| +\d+\.\d{3}s \| info     \| (\S+) +\| (\S+) thread=(\d+) seq=(\d+)\r?)");
  std::map<int, std::set<int>> seen;
  const auto lines = log_lines_with(token);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
    EXPECT_EQ(match[2].str(), token);
    const int thread = std::stoi(match[3].str());
    EXPECT_EQ(match[1].str(),
              fmt::format("{}.Worker{}.cpp", static_cast<char>('a' + thread), thread))
        << line;
    // The source column is padded to 30 characters, so the messages line up.
    EXPECT_EQ(line.find(" | " + token), static_cast<std::size_t>(match.position(1)) + 30) << line;
    EXPECT_TRUE(seen[thread].insert(std::stoi(match[4].str())).second) << line;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t].size(), static_cast<std::size_t>(kLines)) << "thread " << t;
  }
  EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
