/*
 * Keeps the process-wide clock behind an atomic pointer that starts at a steady clock and can be
 * swapped at run time. Readers load the pointer without the mutex, while a swap holds it to update
 * pointer, record and counter together. The pointer is not owned, so an installed source must
 * outlive its use.
 */
#include "libtern/hal/Time.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace libtern::hal {
namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  std::int64_t nowNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepNanoseconds(std::int64_t nanoseconds) override {
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
  }
};

SteadyTimeSource steadyTimeSource;
std::atomic<TimeSource*> currentTimeSource{&steadyTimeSource};

// Guards `installation`; installing and reading the record are rare, reading the source is not.
std::mutex installationMutex;
TimeSourceInstallation installation;
std::atomic<std::uint64_t> installations{0};

}  // namespace

TimeSource& timeSource() { return *currentTimeSource.load(std::memory_order_acquire); }

// Null reinstalls the steady clock.
void setTimeSource(TimeSource* source) {
  TimeSource* const next = source != nullptr ? source : &steadyTimeSource;
  // Read before installing, so that a source that throws changes nothing.
  const std::int64_t at = next->nowNanoseconds();
  // Held across the three writes, so concurrent installs leave the record matching the current
  // source.
  std::lock_guard<std::mutex> lock(installationMutex);
  currentTimeSource.store(next, std::memory_order_release);
  installation = TimeSourceInstallation{installation.generation + 1, at};
  // Stored last: whoever acquires this generation also sees its source, or a later one.
  installations.store(installation.generation, std::memory_order_release);
}

double timeSourceSeconds() { return static_cast<double>(timeSource().nowNanoseconds()) / 1e9; }

TimeSourceInstallation timeSourceInstallation() {
  std::lock_guard<std::mutex> lock(installationMutex);
  return installation;
}

// Lock-free; 0 until the first install.
std::uint64_t timeSourceGeneration() { return installations.load(std::memory_order_acquire); }

}  // namespace libtern::hal
