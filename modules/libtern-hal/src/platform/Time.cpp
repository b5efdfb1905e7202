#include "libtern/hal/Time.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace libtern::hal {
namespace {

std::atomic<InterruptionCheck> interruptionCheck{nullptr};

class SteadyTimeSource final : public TimeSource {
 public:
  std::int64_t nowNanoseconds() override { return steadyNanoseconds(); }
  void sleepNanoseconds(std::int64_t nanoseconds) override { sleepRealNanoseconds(nanoseconds); }
};

// Never destroyed, for threads that still sleep on it while the process exits: a destroyed
// source would leave them a TimeSource with pure virtual functions. `constinit` keeps the object
// constant-initialized, ready before any other code runs.
union NeverDestroyed {
  SteadyTimeSource source;
  constexpr NeverDestroyed() : source() {}
  ~NeverDestroyed() {}
};
constinit NeverDestroyed steadyTimeSource;
constinit std::atomic<TimeSource*> currentTimeSource{&steadyTimeSource.source};

// Guards `installation`; installing and reading the record are rare, reading the source is not.
std::mutex installationMutex;
TimeSourceInstallation installation;
std::atomic<std::uint64_t> installations{0};

}  // namespace

TimeSource& timeSource() { return *currentTimeSource.load(std::memory_order_acquire); }

void setTimeSource(TimeSource* source) {
  TimeSource* const next = source != nullptr ? source : &steadyTimeSource.source;
  // Read before installing, so that a source that throws changes nothing.
  const std::int64_t at = next->nowNanoseconds();
  std::lock_guard<std::mutex> lock(installationMutex);
  currentTimeSource.store(next, std::memory_order_release);
  installation = TimeSourceInstallation{installation.generation + 1, at};
  installations.store(installation.generation, std::memory_order_release);
}

double timeSourceSeconds() { return static_cast<double>(timeSource().nowNanoseconds()) / 1e9; }

TimeSourceInstallation timeSourceInstallation() {
  std::lock_guard<std::mutex> lock(installationMutex);
  return installation;
}

std::uint64_t timeSourceGeneration() { return installations.load(std::memory_order_acquire); }

void setInterruptionCheck(InterruptionCheck check) {
  interruptionCheck.store(check, std::memory_order_release);
}

void checkInterruption() {
  if (const InterruptionCheck check = interruptionCheck.load(std::memory_order_acquire)) {
    check();
  }
}

InterruptionPoint::InterruptionPoint() : lastCheck(steadyNanoseconds()) {}

void InterruptionPoint::poll() {
  const std::int64_t now = steadyNanoseconds();
  if (now - lastCheck >= kInterruptionIntervalNanoseconds) {
    lastCheck = now;
    checkInterruption();
  }
}

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepRealNanoseconds(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) {
    return;
  }
  // Slices against one deadline, so the checks between them do not lengthen the sleep.
  const std::int64_t start = steadyNanoseconds();
  const std::int64_t deadline = nanoseconds > std::numeric_limits<std::int64_t>::max() - start
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : start + nanoseconds;
  for (std::int64_t now = start; now < deadline; now = steadyNanoseconds()) {
    const std::int64_t slice = std::min(deadline - now, kInterruptionIntervalNanoseconds);
    std::this_thread::sleep_for(std::chrono::nanoseconds(slice));
    if (slice < deadline - now) {
      checkInterruption();
    }
  }
}

}  // namespace libtern::hal
