// The two custom line fields: elapsed time and the shortened source file.
#include "logging/formatters.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "state.hpp"

namespace logging {
namespace {

// A minimum, not a limit: shorter names are padded with spaces, longer ones are written whole and
// push the rest of the line along.
constexpr std::size_t kSourceFieldWidth = 30;

// Nanoseconds since the clock's epoch; atomic so that a restart from another thread never
// tears the 64-bit value a formatter reads.
std::atomic<std::int64_t> timer_start_ns{0};
std::atomic<bool> timer_started{false};

// The steady clock never steps back when the system time is adjusted, so differences between two
// readings stay meaningful.
std::int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Computed on first need; a concurrent first use waits for the one computation.
const std::optional<std::string>& project_root() {
  // Kept for the life of the process, so a later change of working directory does not alter how
  // paths are shown.
  static const std::optional<std::string> root = find_project_root();
  return root;
}

void append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The first character of non-empty UTF-8 text: its lead byte and any continuation bytes, so
// that a shortened name never ends in half a multi-byte character.
std::string_view first_character(std::string_view text) {
  // Continuation bytes have 10 as their top two bits, which the mask isolates: for the bytes C3
  // A9, A9 & C0 is 80, so both are kept.
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    ++length;
  }
  return text.substr(0, length);
}

bool marker_exists(const std::filesystem::path& directory, const char* marker) {
  // With the error code overload, a directory that cannot be examined counts as having no marker
  // instead of throwing.
  std::error_code error;
  return std::filesystem::exists(directory / marker, error);
}

}  // namespace

namespace detail {

void start_timer() {
  timer_start_ns.store(monotonic_now_ns(), std::memory_order_relaxed);
  // Stored last, with release order: a formatter whose acquire load sees true is then sure to see
  // a start time as well, not the initial zero.
  timer_started.store(true, std::memory_order_release);
}

void append_elapsed(std::optional<std::chrono::nanoseconds> elapsed, spdlog::memory_buf_t& out) {
  if (!elapsed) {
    append(out, "    0.000s");
    return;
  }
  // Whole milliseconds first, so the third decimal is truncated rather than rounded.
  const std::int64_t milliseconds = elapsed->count() / 1'000'000;
  // The digit arithmetic below needs non-negative remainders, so negative times go through fmt:
  // -1500 ms gives "   -1.500s".
  if (milliseconds < 0) {
    fmt::format_to(std::back_inserter(out), "{:>9.3f}s",
                   static_cast<double>(milliseconds) / 1000.0);
    return;
  }
  // Integer form of "{:>9.3f}s" for the usual non-negative case: the same text, without
  // floating-point formatting or format-string parsing on every line.
  const fmt::format_int seconds(milliseconds / 1000);
  // Five columns for the seconds plus the point and three decimals make the nine of the format:
  // 12345 ms becomes "   12.345s". Longer seconds simply widen the field.
  for (std::size_t width = seconds.size(); width < 5; ++width) {
    out.push_back(' ');
  }
  out.append(seconds.data(), seconds.data() + seconds.size());
  const auto fraction = static_cast<int>(milliseconds % 1000);
  const char tail[] = {'.', static_cast<char>('0' + fraction / 100),
                       static_cast<char>('0' + fraction / 10 % 10),
                       static_cast<char>('0' + fraction % 10), 's'};
  out.append(tail, tail + sizeof(tail));
}

// Tries the package marker first, then the module marker, then plain abbreviation.
// "python/libtern/drive/motor.py" becomes "d.motor.py", and
// "modules/libtern-foundation/src/Pid.cpp" becomes "f.Pid.cpp".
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
      // Doubled slashes give empty components; skipping them avoids stray dots and keeps
      // first_character's input non-empty.
      if (!component.empty()) {
        if (!first) {
          out.push_back('.');
        }
        first = false;
        if (slash == std::string_view::npos) {
          append(out, component);
        } else {
          append(out, first_character(component));
        }
      }
      if (slash == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    return;
  }

  // A character other than a slash must follow the marker, since it becomes the module's letter.
  if (const auto module = displayed.find(kModuleMarker);
      module != std::string_view::npos && module + kModuleMarker.size() < displayed.size() &&
      displayed[module + kModuleMarker.size()] != '/') {
    // Native module folder: the module's letter, then the file name.
    append(out, first_character(displayed.substr(module + kModuleMarker.size())));
    out.push_back('.');
    const auto slash = displayed.rfind('/');
    append(out, slash == std::string_view::npos ? displayed : displayed.substr(slash + 1));
    return;
  }

  abbreviate_path(displayed, out);
}

std::string_view relative_to_root(std::string_view normalised,
                                  const std::optional<std::string>& root) {
  if (normalised.empty() || normalised.front() != '/' || !root || root->empty()) {
    return normalised;
  }
  // The slash after the root must match too, so with root "/a/tern" the path "/a/tern/x.cpp"
  // becomes "x.cpp" while "/a/tern2/x.cpp" stays whole.
  if (normalised.size() > root->size() && normalised.starts_with(*root) &&
      normalised[root->size()] == '/') {
    return normalised.substr(root->size() + 1);
  }
  if (normalised == *root) {
    return ".";
  }
  return normalised;
}

// The result may point into `path` or into `storage`, so both must outlive it. `storage` is filled
// only when backslashes need replacing; other paths are viewed without a copy. A null path gives
// an empty view.
std::string_view display_view(const char* path, std::string& storage) {
  std::string_view normalised = path != nullptr ? path : "";
  if (normalised.find('\\') != std::string_view::npos) {
    storage.assign(normalised);
    std::replace(storage.begin(), storage.end(), '\\', '/');
    normalised = storage;
  }
  // Relative paths return here and never trigger the search for the project root.
  if (normalised.empty() || normalised.front() != '/') {
    return normalised;
  }
  return relative_to_root(normalised, project_root());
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

// The formatter has no state of its own, so a clone reads the same process-wide timer.
std::unique_ptr<spdlog::custom_flag_formatter> ElapsedTimeFormatter::clone() const {
  return std::make_unique<ElapsedTimeFormatter>();
}

void SourceFileFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                 spdlog::memory_buf_t& dest) {
  const std::size_t before = dest.size();
  // The path comes from this variable, not from the message passed in; when it is null or empty
  // the field is all spaces.
  const char* source = detail::current_source_file;
  if (source != nullptr && *source != '\0') {
    std::string storage;
    detail::append_short_name(detail::display_view(source, storage), dest);
  }
  // `dest` already holds the earlier parts of the line, so only the bytes added here count towards
  // the width.
  const std::size_t written = dest.size() - before;
  for (std::size_t i = written; i < kSourceFieldWidth; ++i) {
    dest.push_back(' ');
  }
}

std::unique_ptr<spdlog::custom_flag_formatter> SourceFileFormatter::clone() const {
  return std::make_unique<SourceFileFormatter>();
}

std::string display_path(const char* path) {
  // The view may point into this local string, so the result is copied out before returning.
  std::string storage;
  return std::string(detail::display_view(path, storage));
}

// Walks up from the working directory, and the nearest directory holding any marker wins. Without
// a marker the working directory itself is the root; nullopt means only that it could not be read.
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
    // The parent of a root path is that same path, so without this stop the loop would never end.
    if (directory == directory.root_path()) {
      break;
    }
    directory = directory.parent_path();
  }
  return start.string();
}

// Shortens each directory to its first character and keeps the file name: "./src/drive/motor.cpp"
// becomes "s.d.motor.cpp", with "." and empty components dropped.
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
      append(out, first_character(component));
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
