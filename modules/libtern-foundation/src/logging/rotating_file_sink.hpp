#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace logging::detail {

/// The log file, rotated by size: when a line would take it past `max_size` bytes, name.log
/// becomes name.1.log, name.1.log becomes name.2.log and so on up to `max_files`, the oldest is
/// removed and writing goes on in a fresh name.log. An existing file is appended to.
///
/// Each line is handed to the system in one `write` on a descriptor opened for appending, so
/// that lines of several processes logging into one directory never cut into each other. The
/// size that decides a rotation is the file's own, whoever wrote it; before rotating, the sink
/// checks whether the path still names the file it writes to, and when another process has
/// rotated it already, it opens the new file instead of rotating again. Rotations of several
/// processes are serialised by a lock on the file being rotated.
///
/// When a rename fails (a directory that is not writable, something in the way), the rotation
/// stops where it failed and the lines go on into the current file: nothing is truncated or
/// lost. The failure is reported once on standard error, and rotation is tried again when the
/// file has grown by another `max_size` bytes.
///
/// When the renames succeed but the new file cannot be created (no free inode, a quota, too
/// many open files), the lines go on into the file just rotated (name.1.log) and every later
/// line tries again to create name.log, which is used from then on. The failure is reported
/// once on standard error, again only after the file could be created in between.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Opens (or creates) `base_filename` for appending; throws spdlog's exception when it cannot.
  /// `base_filename` should be absolute: it is used as given for the life of the sink.
  RotatingFileSink(std::string base_filename, std::size_t max_size, std::size_t max_files);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  /// Nothing to do: every line is handed to the system as it is written.
  void flush_() override;

 private:
  /// The file of rotation `index` (0: the base file itself).
  std::string file_name(std::size_t index) const;
  /// Opens the base file for appending; -1 (with errno set) when it cannot.
  int open_base() const;
  /// Writes to `descriptor` from now on and closes the one before; takes the new file's size.
  void switch_to(int descriptor);
  /// Looks at the file again once this process has written a share of the room left.
  void schedule_check();
  /// Opens the base file and switches to it, or leaves it pending (reported once) for a later line.
  void retry_open();
  /// Reports a failure to create the base file, the first of an outage only.
  void report_open_failure(int error);
  /// True when the base file's path no longer names the file written to (another process
  /// rotated it, or it was removed).
  bool path_names_another_file() const;
  /// Opens what the path names now, when that is another file; the real size either way.
  void follow_path();
  /// Rotates (or follows another process's rotation) under the lock on the current file.
  void rotate_or_follow();
  /// Shifts the files by one; false, with what went wrong in `failure`, when a rename failed.
  bool rename_files(std::string& failure);
  /// Writes all of `data` to the current file, in one call unless the system takes less.
  void write_all(const char* data, std::size_t size);

  const std::string base_filename;
  const std::size_t max_size;
  const std::size_t max_files;
  int fd = -1;                   ///< the file written to, opened for appending
  std::size_t current_size = 0;  ///< its size when last asked, plus this sink's lines since
  std::size_t check_above;       ///< size past which the next line asks the file again
  bool rename_failure_reported = false;
  bool open_pending = false;  ///< the base file could not be created after a rotation
  bool open_failure_reported = false;
};

}  // namespace logging::detail
