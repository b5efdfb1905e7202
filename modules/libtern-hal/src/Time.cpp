#include "libtern/hal/Time.hpp"

#include <atomic>
#include <chrono>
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

}  // namespace

TimeSource& timeSource() { return *currentTimeSource.load(std::memory_order_acquire); }

void setTimeSource(TimeSource* source) {
  currentTimeSource.store(source != nullptr ? source : &steadyTimeSource,
                          std::memory_order_release);
}

}  // namespace libtern::hal
