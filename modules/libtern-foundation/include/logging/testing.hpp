#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

/// Test support: read back what log statements wrote, without parsing the log file, and run in
/// a working directory of one's own (the log directory and the calibration file are found there).
namespace logging::testing {

/// One line as the default logger received it.
struct CapturedLine {
  Level level;          ///< the statement's level (mapped back from the logger's level)
  std::string source;   ///< the line's source-file field, trailing padding removed
  std::string message;  ///< the message text
};

/// While alive, captures every line written through the default logger. Initialises logging
/// (in the current working directory) if that has not happened yet. Create and destroy it
/// while no other thread logs: it adds its sink to, and removes it from, the running logger.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines captured so far, in order.
  std::vector<CapturedLine> lines() const;
  /// Only the messages, in order.
  std::vector<std::string> messages() const;
  /// Forgets what was captured so far.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

/// While alive, the working directory is a new empty directory under the system's temporary
/// directory, named after `label` and unique to this object. On destruction the previous working
/// directory is restored (even if the test changed directory meanwhile) and the new one removed
/// with everything in it. Not for use by two threads at once: the working directory is
/// process-wide.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view label);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  /// The directory's absolute path.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

/// The whole content of the file at `path`, byte for byte; none if it cannot be opened (for
/// example because it does not exist).
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace logging::testing
