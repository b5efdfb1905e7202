// The two custom line fields: elapsed time and the shortened source file.
#include "logging/formatters.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "state.hpp"

namespace logging {
namespace {

constexpr std::size_t kSourceFieldWidth = 30;

// Nanoseconds since the clock's epoch; atomic so that a restart from another thread never
// tears the 64-bit value a formatter reads.
std::atomic<std::int64_t> timer_start_ns{0};
std::atomic<bool> timer_started{false};

std::int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const std::optional<std::string>& project_root() {
  static std::once_flag once;
  static std::optional<std::string> root;
  std::call_once(once, [] { root = find_project_root(); });
  return root;
}

void append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

bool marker_exists(const std::filesystem::path& directory, const char* marker) {
  std::error_code error;
  return std::filesystem::exists(directory / marker, error);
}

}  // namespace

namespace detail {

void start_timer() {
  timer_start_ns.store(monotonic_now_ns(), std::memory_order_relaxed);
  timer_started.store(true, std::memory_order_release);
}

void append_elapsed(std::optional<std::chrono::nanoseconds> elapsed, spdlog::memory_buf_t& out) {
  if (!elapsed) {
    append(out, "    0.000s");
    return;
  }
  // Whole milliseconds first, so the third decimal is truncated rather than rounded.
  const std::int64_t milliseconds = elapsed->count() / 1'000'000;
  fmt::format_to(std::back_inserter(out), "{:>9.3f}s", static_cast<double>(milliseconds) / 1000.0);
}

void append_short_name(std::string_view displayed, spdlog::memory_buf_t& out) {
  constexpr std::string_view kPackageMarker = "libtern/";
  constexpr std::string_view kModuleMarker = "libtern-";

  if (const auto package = displayed.find(kPackageMarker); package != std::string_view::npos) {
    // Python package path: initials of the packages, then the file name.
    std::string_view rest = displayed.substr(package + kPackageMarker.size());
    bool first = true;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      if (!component.empty()) {
        if (!first) {
          out.push_back('.');
        }
        first = false;
        if (slash == std::string_view::npos) {
          append(out, component);
        } else {
          out.push_back(component.front());
        }
      }
      if (slash == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    return;
  }

  if (const auto module = displayed.find(kModuleMarker);
      module != std::string_view::npos && module + kModuleMarker.size() < displayed.size() &&
      displayed[module + kModuleMarker.size()] != '/') {
    // Native module folder: the module's letter, then the file name.
    out.push_back(displayed[module + kModuleMarker.size()]);
    out.push_back('.');
    const auto slash = displayed.rfind('/');
    append(out, slash == std::string_view::npos ? displayed : displayed.substr(slash + 1));
    return;
  }

  abbreviate_path(displayed, out);
}

std::string relative_to_root(std::string normalised, const std::optional<std::string>& root) {
  if (normalised.empty() || normalised.front() != '/' || !root || root->empty()) {
    return normalised;
  }
  const std::string_view path = normalised;
  if (path.size() > root->size() && path.starts_with(*root) && path[root->size()] == '/') {
    return std::string(path.substr(root->size() + 1));
  }
  if (path == *root) {
    return ".";
  }
  return normalised;
}

}  // namespace detail

void ElapsedTimeFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                  spdlog::memory_buf_t& dest) {
  if (!timer_started.load(std::memory_order_acquire)) {
    detail::append_elapsed(std::nullopt, dest);
    return;
  }
  const std::int64_t start = timer_start_ns.load(std::memory_order_relaxed);
  detail::append_elapsed(std::chrono::nanoseconds(monotonic_now_ns() - start), dest);
}

std::unique_ptr<spdlog::custom_flag_formatter> ElapsedTimeFormatter::clone() const {
  return std::make_unique<ElapsedTimeFormatter>();
}

void SourceFileFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                 spdlog::memory_buf_t& dest) {
  const std::size_t before = dest.size();
  const char* source = detail::current_source_file;
  if (source != nullptr && *source != '\0') {
    detail::append_short_name(display_path(source), dest);
  }
  const std::size_t written = dest.size() - before;
  for (std::size_t i = written; i < kSourceFieldWidth; ++i) {
    dest.push_back(' ');
  }
}

std::unique_ptr<spdlog::custom_flag_formatter> SourceFileFormatter::clone() const {
  return std::make_unique<SourceFileFormatter>();
}

std::string display_path(const char* path) {
  std::string normalised = path != nullptr ? path : "";
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (normalised.empty() || normalised.front() != '/') {
    return normalised;
  }
  return detail::relative_to_root(std::move(normalised), project_root());
}

std::optional<std::string> find_project_root() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) {
    return std::nullopt;
  }
  const std::filesystem::path start = cwd.lexically_normal();
  std::filesystem::path directory = start;
  while (!directory.empty()) {
    for (const char* marker : {".git", "kestrel.project.yml", ".kestrel"}) {
      if (marker_exists(directory, marker)) {
        return directory.string();
      }
    }
    if (directory == directory.root_path()) {
      break;
    }
    directory = directory.parent_path();
  }
  return start.string();
}

void abbreviate_path(std::string_view path, spdlog::memory_buf_t& out) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) {
    append(out, path);
    return;
  }
  std::string_view directories = path.substr(0, last);
  while (true) {
    const auto slash = directories.find('/');
    const std::string_view component = directories.substr(0, slash);
    if (!component.empty() && component != ".") {
      out.push_back(component.front());
      out.push_back('.');
    }
    if (slash == std::string_view::npos) {
      break;
    }
    directories.remove_prefix(slash + 1);
  }
  append(out, path.substr(last + 1));
}

}  // namespace logging
