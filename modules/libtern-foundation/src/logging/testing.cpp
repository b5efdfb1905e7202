// A capturing sink attached to the default logger, for tests that read log lines back, and a
// scratch working directory.
#include "logging/testing.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/formatters.hpp"
#include "logging/levels.hpp"
#include "state.hpp"

namespace logging::testing {
namespace {

// Records the lines the default logger emits while a capture is attached, so that tests can read
// back level, source field and text. LogCapture runs init if logging is not up, appends this sink
// to the logger and removes it on destruction. ScratchDirectory moves the whole process into a
// fresh temporary directory; created before init, it also receives the log files, whose relative
// path init resolves against the working directory.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    // The same mutex that base_sink holds around sink_it_, so a copy is never taken while a line
    // is being added.
    std::lock_guard lock(mutex_);
    return captured_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Runs in the logging thread, so the source field is that of the statement being logged.
    spdlog::memory_buf_t source;
    SourceFileFormatter{}.format(msg, std::tm{}, source);
    std::string field(source.data(), source.size());
    // Strips trailing padding: in "a.cpp  " the last non-space is at 4, so erasing starts at 5.
    // For a field of spaces only, npos + 1 wraps to 0 and all of it goes.
    field.erase(field.find_last_not_of(' ') + 1);
    captured_.push_back(CapturedLine{from_spdlog_level(msg.level), std::move(field),
                                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> captured_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger;
};

LogCapture::LogCapture() : impl(std::make_unique<Impl>()) {
  if (!detail::initialized.load()) {
    init();
  }
  // Held so that the destructor detaches from this same logger even if the default has been
  // replaced since.
  impl->logger = spdlog::default_logger();
  if (impl->logger) {
    impl->logger->sinks().push_back(impl->sink);
  }
}

LogCapture::~LogCapture() {
  if (impl->logger) {
    auto& sinks = impl->logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), impl->sink), sinks.end());
  }
}

std::vector<CapturedLine> LogCapture::lines() const { return impl->sink->lines(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (auto& line : impl->sink->lines()) {
    result.push_back(std::move(line.message));
  }
  return result;
}

void LogCapture::clear() { impl->sink->clear(); }

ScratchDirectory::ScratchDirectory(std::string_view label)
    : previous_(std::filesystem::current_path()) {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // create_directory answers false for a name that exists: draw again rather than share it.
  do {
    path_ = base / ("libtern-" + std::string(label) + "-" + std::to_string(random()) +
                    std::to_string(random()));
  } while (!std::filesystem::create_directory(path_));
  std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Step out before removing the directory; the error_code overloads keep a failure from throwing
  // out of the destructor.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace logging::testing
