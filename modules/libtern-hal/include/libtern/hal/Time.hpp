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
  /// Suspends the calling thread (or advances virtual time) by `nanoseconds`. The real clock
  /// sleeps in slices with `checkInterruption` between them, so a long sleep can be abandoned.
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

/// A test for a request to abandon long native work (the user pressed Ctrl-C): returns when
/// there is none and throws what the request should raise otherwise. It may wait for an
/// interpreter lock, so it is only ever called with no lock of the hardware layer held.
using InterruptionCheck = void (*)();
/// Installs `check` (null: none, the default). The Python module installs one at import that
/// runs the interpreter's signal handlers.
void setInterruptionCheck(InterruptionCheck check);
/// Runs the installed check, if any; throws what it throws. Call with no lock held.
void checkInterruption();
/// Real time between two interruption checks of a long loop, nanoseconds.
inline constexpr std::int64_t kInterruptionIntervalNanoseconds = 20'000'000;

/// Runs `checkInterruption` from a loop whose turns are short, at most once per
/// `kInterruptionIntervalNanoseconds` of real time, so that each turn costs a clock read only.
class InterruptionPoint {
 public:
  InterruptionPoint();
  /// Checks when the interval has passed since the previous check (or construction).
  void poll();

 private:
  std::int64_t lastCheck;  ///< steady clock at the previous check, nanoseconds
};

/// Suspends the calling thread for `nanoseconds` of real time whatever the time source, in
/// slices with `checkInterruption` between them; for waits on the outside world.
void sleepRealNanoseconds(std::int64_t nanoseconds);
/// The steady clock in nanoseconds, whatever the time source.
std::int64_t steadyNanoseconds();

}  // namespace libtern::hal
