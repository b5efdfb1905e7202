#include "rotating_file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/os.h>

namespace logging::detail {

RotatingFileSink::RotatingFileSink(std::string base_filename, std::size_t max_size,
                                   std::size_t max_files)
    : base_filename(std::move(base_filename)),
      max_size(max_size),
      max_files(max_files),
      rotate_above(max_size) {
  file.open(this->base_filename, false);
  current_size = file.size();
}

std::string RotatingFileSink::file_name(std::size_t index) const {
  if (index == 0) {
    return base_filename;
  }
  std::string stem;
  std::string extension;
  std::tie(stem, extension) = spdlog::details::file_helper::split_by_extension(base_filename);
  return fmt::format("{}.{}{}", stem, index, extension);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t new_size = current_size + formatted.size();
  // The real size is only asked for when the estimate says so: an empty file (a full disk
  // wrote nothing) is not rotated.
  if (new_size > rotate_above) {
    file.flush();
    if (file.size() > 0) {
      std::string failure;
      if (rotate(failure)) {
        new_size = formatted.size();
        rotate_above = max_size;
      } else {
        rotate_above = new_size + max_size;
        if (!failure_reported) {
          failure_reported = true;
          std::fprintf(stderr, "libtern logging: cannot rotate %s: %s; writing on to it\n",
                       base_filename.c_str(), failure.c_str());
          std::fflush(stderr);
        }
      }
    }
  }
  file.write(formatted);
  current_size = new_size;
}

void RotatingFileSink::flush_() { file.flush(); }

bool RotatingFileSink::rotate(std::string& failure) {
  file.close();
  bool rotated = true;
  for (std::size_t index = max_files; index > 0; --index) {
    const std::string source = file_name(index - 1);
    if (!spdlog::details::os::path_exists(source)) {
      continue;
    }
    const std::string target = file_name(index);
    // Only ever the oldest file: every other target has just moved on. Needed where a rename
    // does not replace an existing file.
    (void)spdlog::details::os::remove(target);
    if (spdlog::details::os::rename(source, target) != 0) {
      failure = fmt::format("renaming {} to {} failed: {}", source, target,
                            std::generic_category().message(errno));
      rotated = false;
      break;
    }
  }
  // Truncating only after a full rotation: otherwise the base file still holds its lines.
  file.reopen(rotated);
  return rotated;
}

}  // namespace logging::detail
