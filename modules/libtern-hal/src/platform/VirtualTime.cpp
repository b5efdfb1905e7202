#include "libtern/hal/VirtualTime.hpp"

#include <limits>

namespace libtern::hal {

std::int64_t VirtualTimeSource::nowNanoseconds() {
  std::lock_guard<std::mutex> lock(mutex);
  if (idleQueries >= kIdleQueries) {
    if (now <= std::numeric_limits<std::int64_t>::max() - kIdleTickNanoseconds) {
      now += kIdleTickNanoseconds;
    }
  } else {
    ++idleQueries;
  }
  return now;
}

void VirtualTimeSource::sleepNanoseconds(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) {
    // An empty sleep is no pause: it must not hold time still for a loop that polls a deadline.
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  idleQueries = 0;
  // Saturates instead of wrapping, so the clock never runs backwards.
  now = nanoseconds > std::numeric_limits<std::int64_t>::max() - now
            ? std::numeric_limits<std::int64_t>::max()
            : now + nanoseconds;
}

double VirtualTimeSource::nowSeconds() { return static_cast<double>(nowNanoseconds()) / 1e9; }

void VirtualTimeSource::reset() {
  std::lock_guard<std::mutex> lock(mutex);
  now = 0;
  idleQueries = 0;
}

}  // namespace libtern::hal
