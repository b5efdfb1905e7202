#pragma once

#include <cstdint>

namespace libtern::hal {

/// The monotonic clock and the sleep that timed hardware routines use. The default is the
/// steady clock and a real sleep; a deterministic simulation swaps in virtual time.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  /// Monotonic time in nanoseconds.
  virtual std::int64_t nowNanoseconds() = 0;
  /// Suspends the calling thread (or advances virtual time) by `nanoseconds`.
  virtual void sleepNanoseconds(std::int64_t nanoseconds) = 0;
};

/// The time source in effect (never null).
TimeSource& timeSource();
/// Installs `source` (not owned; must outlive its use); null restores the real clock.
void setTimeSource(TimeSource* source);

}  // namespace libtern::hal
