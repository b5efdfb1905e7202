#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace logging::detail {

/// The log file, rotated by size: when a line would take it past `max_size` bytes, name.log
/// becomes name.1.log, name.1.log becomes name.2.log and so on up to `max_files`, the oldest is
/// removed and writing goes on in a fresh name.log. An existing file is appended to.
///
/// When a rename fails (a directory that is not writable, something in the way), the rotation
/// stops where it failed and the lines go on into the current file: nothing is truncated or
/// lost. The failure is reported once on standard error, and rotation is tried again when the
/// file has grown by another `max_size` bytes.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Opens (or creates) `base_filename` for appending; throws spdlog's exception when it cannot.
  RotatingFileSink(std::string base_filename, std::size_t max_size, std::size_t max_files);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  /// The file of rotation `index` (0: the base file itself).
  std::string file_name(std::size_t index) const;
  /// Shifts the files by one; false, with what went wrong in `failure`, when a rename failed.
  /// Reopens the base file either way: empty after a full rotation, for appending otherwise.
  bool rotate(std::string& failure);

  const std::string base_filename;
  const std::size_t max_size;
  const std::size_t max_files;
  spdlog::details::file_helper file;
  std::size_t current_size = 0;  ///< bytes in the base file
  std::size_t rotate_above;      ///< size past which the next line rotates first
  bool failure_reported = false;
};

}  // namespace logging::detail
