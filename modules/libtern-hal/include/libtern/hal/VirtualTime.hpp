#pragma once

#include <cstdint>
#include <mutex>

#include "libtern/hal/Time.hpp"

namespace libtern::hal {

/// A time source for reproducible runs: time stands still until someone sleeps, and a sleep
/// returns at once after moving the time forward by its duration. Installed with
/// `setTimeSource` and read by the simulation clock, it makes a program that paces itself with
/// sleeps produce the same simulated motion on every run, however fast the machine is.
///
/// A program that polls the clock without ever sleeping would wait for a deadline forever, so
/// after `kIdleQueries` reads in a row without a sleep every further read moves the time
/// forward by `kIdleTickNanoseconds`. Thread-safe.
class VirtualTimeSource final : public TimeSource {
 public:
  /// Reads of the clock in a row without a sleep before time starts to creep forward.
  static constexpr std::int64_t kIdleQueries = 1000;
  /// How far each further read moves the time forward, nanoseconds.
  static constexpr std::int64_t kIdleTickNanoseconds = 10'000;

  /// Current virtual time in nanoseconds (0 after construction or `reset`).
  std::int64_t nowNanoseconds() override;
  /// Moves the virtual time forward by `nanoseconds` without waiting; 0 or less does nothing.
  void sleepNanoseconds(std::int64_t nanoseconds) override;

  /// Current virtual time in seconds; counts as a read of the clock like `nowNanoseconds`.
  double nowSeconds();
  /// Sets the time back to 0 and forgets the reads counted so far.
  void reset();

 private:
  std::mutex mutex;
  std::int64_t now = 0;          ///< nanoseconds since the last reset
  std::int64_t idleQueries = 0;  ///< reads since the last sleep
};

}  // namespace libtern::hal
