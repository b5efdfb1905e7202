// Logger lifecycle, level filters and the two entry points of every log statement.
#include "logging/logging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "logging/formatters.hpp"
#include "logging/levels.hpp"
#include "rotating_file_sink.hpp"
#include "state.hpp"

namespace logging {
namespace detail {

std::atomic<bool> initialized{false};
std::atomic<bool> shut_down{false};
thread_local constinit const char* current_source_file = "";

}  // namespace detail

namespace {

constexpr const char* kLoggerName = "core";
constexpr const char* kLogDirectory = ".kestrel/logs";
constexpr const char* kLogFile = "libtern.log";
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v";
constexpr std::size_t kMaxFileSize = 0x500000;
constexpr std::size_t kRotatedFiles = 3;
constexpr std::chrono::seconds kFlushInterval{3};

// Hash and equality that accept string views, so a lookup by base name allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

struct Filters {
  std::mutex mutex;
  Level global_level = Level::info;
  std::unordered_map<std::string, Level, TextHash, std::equal_to<>> file_levels;
  // In order of first insertion: the earliest fragment found in a path decides.
  std::vector<std::pair<std::string, Level>> package_levels;
  // Copies read without the lock, so that with no file or package filter set (the common case)
  // a statement is decided by two atomic loads. Every setter republishes them under the lock.
  std::atomic<std::int32_t> global_threshold{static_cast<std::int32_t>(Level::info)};
  std::atomic<bool> any_filter{false};

  // Call with `mutex` held, after every change.
  void publish() {
    global_threshold.store(static_cast<std::int32_t>(global_level), std::memory_order_relaxed);
    any_filter.store(!file_levels.empty() || !package_levels.empty(), std::memory_order_release);
  }
};

Filters& filters() {
  static Filters instance;
  return instance;
}

// A plain backward scan: find_last_of with a character set is several times slower here.
std::string_view base_name(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') {
    --start;
  }
  return path.substr(start);
}

// Byte-wise substring test that jumps between candidates with memchr; the generic
// string_view search steps through every position.
bool contains(std::string_view text, std::string_view fragment) {
  if (fragment.empty()) {
    return true;
  }
  const char* cursor = text.data();
  const char* const end = text.data() + text.size();
  while (static_cast<std::size_t>(end - cursor) >= fragment.size()) {
    const auto candidates = static_cast<std::size_t>(end - cursor) - fragment.size() + 1;
    cursor = static_cast<const char*>(std::memchr(cursor, fragment.front(), candidates));
    if (cursor == nullptr) {
      return false;
    }
    if (std::memcmp(cursor + 1, fragment.data() + 1, fragment.size() - 1) == 0) {
      return true;
    }
    ++cursor;
  }
  return false;
}

// Where statements go instead of the logger, when set.
std::atomic<Route> route{nullptr};

// Resets the thread's current source file even when the logger throws.
class SourceFileScope {
 public:
  explicit SourceFileScope(const char* filepath) {
    detail::current_source_file = filepath != nullptr ? filepath : "";
  }
  ~SourceFileScope() { detail::current_source_file = ""; }
  SourceFileScope(const SourceFileScope&) = delete;
  SourceFileScope& operator=(const SourceFileScope&) = delete;
};

}  // namespace

spdlog::level::level_enum to_spdlog_level(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::critical: return spdlog::level::critical;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

Level from_spdlog_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err: return Level::error;
    case spdlog::level::critical: return Level::critical;
    case spdlog::level::off: return Level::off;
    default: return Level::info;
  }
}

void init() {
  if (detail::initialized.load()) {
    return;
  }
  // `initialized` is set only once everything is in place: a failed init leaves logging as it
  // was, so that the filtered path stays silent and a later init tries again.
  detail::start_timer();

  // Resolved once, here: a later change of the working directory moves neither the log nor the
  // files that rotation renames and removes.
  std::error_code error;
  const std::filesystem::path directory =
      std::filesystem::absolute(std::filesystem::path{kLogDirectory}, error);
  if (error) {
    throw std::filesystem::filesystem_error("absolute", std::filesystem::path{kLogDirectory},
                                            error);
  }
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw std::filesystem::filesystem_error("create_directories", directory, error);
  }

  auto console =
      std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(spdlog::level::trace);

  auto file = std::make_shared<detail::RotatingFileSink>((directory / kLogFile).string(),
                                                         kMaxFileSize, kRotatedFiles);
  file->set_level(spdlog::level::trace);

  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               spdlog::details::os::default_eol);
  // The flags must exist before the pattern is compiled, so that %E and %* refer to them.
  formatter->add_flag<ElapsedTimeFormatter>('E');
  formatter->add_flag<SourceFileFormatter>('*');
  formatter->set_pattern(kPattern);
  console->set_formatter(formatter->clone());
  file->set_formatter(std::move(formatter));

  auto logger = std::make_shared<spdlog::logger>(
      kLoggerName, spdlog::sinks_init_list{std::move(console), std::move(file)});
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);

  spdlog::set_default_logger(logger);
  spdlog::flush_every(kFlushInterval);
  detail::initialized.store(true);

  logger->info("Logging to directory: {}", directory.string());
}

void shutdown() {
  detail::shut_down.store(true);
  spdlog::shutdown();
  detail::initialized.store(false);
}

void initialize_timer() { detail::start_timer(); }

std::shared_ptr<spdlog::logger> core() {
  auto logger = spdlog::get(kLoggerName);
  if (!logger) {
    throw std::runtime_error("logging::init() must be called before using logging::core()");
  }
  return logger;
}

bool is_enabled_for(Level level, const char* filepath) {
  if (route.load(std::memory_order_acquire) != nullptr) {
    return true;
  }
  // Flag tests first: before init and after shutdown a statement costs no lock.
  if (detail::shut_down.load(std::memory_order_relaxed) ||
      !detail::initialized.load(std::memory_order_relaxed) ||
      spdlog::default_logger_raw() == nullptr) {
    return false;
  }
  Filters& state = filters();
  if (!state.any_filter.load(std::memory_order_acquire)) {
    return static_cast<std::int32_t>(level) >=
           state.global_threshold.load(std::memory_order_relaxed);
  }
  const std::string_view path = filepath != nullptr ? filepath : "";
  Level threshold;
  {
    std::lock_guard lock(state.mutex);
    threshold = state.global_level;
    bool decided = false;
    if (!state.file_levels.empty()) {
      const auto entry = state.file_levels.find(base_name(path));
      if (entry != state.file_levels.end()) {
        threshold = entry->second;
        decided = true;
      }
    }
    if (!decided) {
      for (const auto& [fragment, fragment_level] : state.package_levels) {
        if (contains(path, fragment)) {
          threshold = fragment_level;
          break;
        }
      }
    }
  }
  return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(threshold);
}

void log_with_source(Level level, const char* filepath, std::string_view message) {
  if (const Route routed = route.load(std::memory_order_acquire)) {
    routed(level, filepath, message);
    return;
  }
  if (detail::shut_down.load(std::memory_order_relaxed) ||
      !detail::initialized.load(std::memory_order_relaxed)) {
    return;
  }
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (logger == nullptr) {
    return;
  }
  SourceFileScope scope(filepath);
  logger->log(to_spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

void set_route(Route new_route) { route.store(new_route, std::memory_order_release); }

void set_global_level(Level level) {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  state.global_level = level;
  state.publish();
}

void set_file_level(const std::string& filename, Level level) {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  state.file_levels.insert_or_assign(filename, level);
  state.publish();
}

void clear_file_level(const std::string& filename) {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  state.file_levels.erase(filename);
  state.publish();
}

void clear_filters() {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  state.file_levels.clear();
  state.package_levels.clear();
  state.global_level = Level::info;
  state.publish();
}

void set_package_level(const std::string& package, Level level) {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  const auto existing = std::find_if(state.package_levels.begin(), state.package_levels.end(),
                                     [&](const auto& entry) { return entry.first == package; });
  if (existing != state.package_levels.end()) {
    existing->second = level;
  } else {
    state.package_levels.emplace_back(package, level);
  }
  state.publish();
}

void clear_package_level(const std::string& package) {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.package_levels, [&](const auto& entry) { return entry.first == package; });
  state.publish();
}

Level lowest_threshold() {
  Filters& state = filters();
  std::lock_guard lock(state.mutex);
  Level lowest = state.global_level;
  for (const auto& [filename, level] : state.file_levels) {
    lowest = std::min(lowest, level);
  }
  for (const auto& [fragment, level] : state.package_levels) {
    lowest = std::min(lowest, level);
  }
  return lowest;
}

}  // namespace logging
