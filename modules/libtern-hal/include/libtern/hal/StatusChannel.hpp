#pragma once

#include <string>
#include <string_view>

namespace libtern::hal {

/// Receiver of status messages; installed on the channel to forward or record them.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  /// Called once per published message, on the publishing thread.
  virtual void publish(std::string_view message) = 0;
};

/// The process-wide channel for short status texts (compact JSON) of hardware routines. Without
/// a sink installed, published messages are discarded. No locking: one routine at a time.
class StatusChannel {
 public:
  /// The one channel of the process, created on first use and never destroyed.
  static StatusChannel& instance();

  /// Names the routine that publishes from now on.
  void setActivity(std::string activity);
  /// The current activity name; empty until the first `setActivity`.
  const std::string& activity() const;

  /// Hands `message` to the installed sink; discarded when there is none.
  void publish(const std::string& message);

  /// Installs `sink` (not owned; must outlive its use); null discards again.
  void setSink(StatusSink* sink);

  StatusChannel(const StatusChannel&) = delete;
  StatusChannel& operator=(const StatusChannel&) = delete;
  ~StatusChannel() = delete;

 private:
  StatusChannel() = default;

  std::string activityName;
  StatusSink* sink = nullptr;
};

}  // namespace libtern::hal
