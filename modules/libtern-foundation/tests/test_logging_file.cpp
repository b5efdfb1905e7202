// The rotating log file on its own, with a small maximum size: two writers on one file (as two
// processes logging into one directory), and a rotation after which the new file cannot be
// created.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "../src/logging/rotating_file_sink.hpp"
#include "logging/testing.hpp"

namespace {

using logging::detail::RotatingFileSink;
using logging::testing::readFile;
using logging::testing::ScratchDirectory;

constexpr std::size_t kMaxSize = 4096;
constexpr std::size_t kFiles = 3;

std::unique_ptr<RotatingFileSink> make_sink(const std::filesystem::path& file) {
  auto sink = std::make_unique<RotatingFileSink>(file.string(), kMaxSize, kFiles);
  sink->set_pattern("%v");
  return sink;
}

void write_line(RotatingFileSink& sink, const std::string& text) {
  sink.log(spdlog::details::log_msg("test", spdlog::level::info, text));
}

// The lines of the retained files, oldest file first, each checked to be whole.
std::vector<std::string> retained_lines(const std::filesystem::path& directory) {
  std::vector<std::string> lines;
  for (const char* name : {"log.3.txt", "log.2.txt", "log.1.txt", "log.txt"}) {
    const auto text = readFile(directory / name);
    if (!text) {
      continue;
    }
    EXPECT_TRUE(text->empty() || text->back() == '\n') << name;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  return lines;
}

const std::regex kLine(R"(([ab]) (\d{5}) x+)");

// Two sinks on one file stand for two processes: each has its own descriptor, sees the other's
// lines only through the file's size, and learns of the other's rotations only from the path.
// Whoever rotates first, the other follows instead of rotating once more, so the four retained
// files hold the last lines of both writers, none lost in between.
TEST(LoggingFile, TwoWritersOnOneFileRotateItOnceAndLoseNoLine) {
  ScratchDirectory scratch("log-two-writers");
  const auto file = scratch.path() / "log.txt";
  auto a = make_sink(file);
  auto b = make_sink(file);
  std::mt19937 random(7);
  std::map<char, int> written;
  std::size_t bytes = 0;
  // 3.5 times the maximum: the three rotated files full and the base file half full. An extra
  // rotation would push a full file out.
  while (bytes < kMaxSize * 7 / 2) {
    const char writer = random() % 2 == 0 ? 'a' : 'b';
    const std::string line = fmt::format("{} {:05d} {}", writer, written[writer]++,
                                         std::string(40 + random() % 80, 'x'));
    write_line(writer == 'a' ? *a : *b, line);
    bytes += line.size() + 1;
  }
  a.reset();
  b.reset();

  std::map<char, std::vector<int>> seen;
  for (const auto& line : retained_lines(scratch.path())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    seen[match[1].str()[0]].push_back(std::stoi(match[2].str()));
  }
  for (const char writer : {'a', 'b'}) {
    SCOPED_TRACE(writer);
    const auto& numbers = seen[writer];
    ASSERT_FALSE(numbers.empty());
    // Each writer's retained lines are its last ones, in order, without a gap.
    std::vector<int> expected(numbers.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expected[i] = written[writer] - static_cast<int>(numbers.size()) + static_cast<int>(i);
    }
    EXPECT_EQ(numbers, expected);
  }
  // Lost lines are the oldest only, and fewer than one file holds.
  const std::size_t retained = seen['a'].size() + seen['b'].size();
  const std::size_t total = static_cast<std::size_t>(written['a'] + written['b']);
  EXPECT_LT(total - retained, total / 7);
  for (const char* name : {"log.1.txt", "log.2.txt", "log.3.txt"}) {
    const auto size = std::filesystem::file_size(scratch.path() / name);
    EXPECT_GT(size, kMaxSize - 200) << name;  // rotated when full, not early
    EXPECT_LE(size, kMaxSize + 200) << name;
  }
}

// While the rotation's new file cannot be created (here: no descriptor left), the lines go on
// into the file just rotated; the first line after a descriptor is free again creates the new
// file. The failure is reported once.
TEST(LoggingFile, RotationWhoseNewFileCannotBeCreatedKeepsEveryLine) {
  ScratchDirectory scratch("log-reopen");
  const auto file = scratch.path() / "log.txt";
  auto sink = make_sink(file);
  const std::string padding(90, 'x');
  int seq = 0;
  while (seq < 100 && std::filesystem::file_size(file) < kMaxSize - 300) {
    write_line(*sink, fmt::format("a {:05d} {}", seq++, padding));
  }
  ASSERT_LT(seq, 100);  // each line reached the file as it was written

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  testing::internal::CaptureStderr();
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(lowest_free);  // every open fails with EMFILE
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  const int during_start = seq;
  for (int i = 0; i < 40; ++i) {  // several rotations' worth
    write_line(*sink, fmt::format("a {:05d} {}", seq++, padding));
  }
  const bool base_missing = !std::filesystem::exists(file);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string reports = testing::internal::GetCapturedStderr();
  const int after_start = seq;
  for (int i = 0; i < 5; ++i) {
    write_line(*sink, fmt::format("a {:05d} {}", seq++, padding));
  }
  sink.reset();

  EXPECT_TRUE(base_missing);  // the rotation's renames went through
  EXPECT_EQ(reports, fmt::format("libtern logging: cannot create {}: Too many open files; writing "
                                 "on to the file it was rotated to and trying again with every "
                                 "line\n",
                                 file.string()));
  // Every line is kept, in order: the ones before and during the failure in log.1.txt, the
  // ones after it in the new log.txt.
  std::vector<int> numbers;
  for (const auto& line : retained_lines(scratch.path())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    numbers.push_back(std::stoi(match[2].str()));
  }
  std::vector<int> expected(static_cast<std::size_t>(seq));
  for (int i = 0; i < seq; ++i) {
    expected[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(numbers, expected);
  const auto current = readFile(file);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->substr(0, 8), fmt::format("a {:05d} ", after_start));
  const auto rotated = readFile(scratch.path() / "log.1.txt");
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->find(fmt::format("a {:05d} ", during_start)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "log.2.txt"));  // rotated once only
}

}  // namespace
