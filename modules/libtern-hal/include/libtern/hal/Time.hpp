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
/// Installs `source` (not owned; must outlive its use); null restores the real clock. The new
/// source is read once, before it is installed, and that reading is kept with the installation.
void setTimeSource(TimeSource* source);

/// The time source in effect, in seconds.
double timeSourceSeconds();

/// The latest `setTimeSource` call: a readable record for clocks that follow the time source
/// and must not count the jump from the old source's time to the new one's as elapsed time.
struct TimeSourceInstallation {
  std::uint64_t generation = 0;    ///< installations so far; 0 before the first
  std::int64_t installedAtNs = 0;  ///< the new source's reading at installation, nanoseconds
};
TimeSourceInstallation timeSourceInstallation();
/// `timeSourceInstallation().generation`, without taking a lock.
std::uint64_t timeSourceGeneration();

}  // namespace libtern::hal
