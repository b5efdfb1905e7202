#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logging.hpp"

/// Test support: read back what log statements wrote, without parsing the log file.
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

}  // namespace logging::testing
