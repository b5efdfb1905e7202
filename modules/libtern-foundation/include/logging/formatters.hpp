#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/pattern_formatter.h>

namespace logging {

/// Pattern flag %E: seconds since the logging time base, "{:>9.3f}s" (milliseconds truncated).
class ElapsedTimeFormatter : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

/// Pattern flag %*: short name of the calling thread's current source file, padded to 30.
class SourceFileFormatter : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

/// `path` (may be null) with '/' separators, made relative to the cached project root when it
/// is absolute and lies below that root ("." for the root itself).
std::string display_path(const char* path);

/// Nearest directory, from the working directory upward, holding ".git", "kestrel.project.yml"
/// or ".kestrel"; the working directory when none does; absent when it cannot be read.
std::optional<std::string> find_project_root();

/// Appends the fallback short form of a '/'-separated path: one letter per directory, then
/// the base name.
void abbreviate_path(std::string_view path, spdlog::memory_buf_t& out);

namespace detail {

/// Starts (or restarts) the elapsed-time base at the current monotonic time.
void start_timer();

/// Appends the elapsed-time field for `elapsed`, or "    0.000s" when no timer was started.
void append_elapsed(std::optional<std::chrono::nanoseconds> elapsed, spdlog::memory_buf_t& out);

/// Appends the short source name of an already displayed (normalised) path.
void append_short_name(std::string_view displayed, spdlog::memory_buf_t& out);

/// The project-relative step of `display_path` against an explicit root; a view into
/// `normalised` (or of ".").
std::string_view relative_to_root(std::string_view normalised,
                                  const std::optional<std::string>& root);

/// `display_path` without copying: a view into `path`, or into `storage` when separators had
/// to be converted.
std::string_view display_view(const char* path, std::string& storage);

}  // namespace detail
}  // namespace logging
