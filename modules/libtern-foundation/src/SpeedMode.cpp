#include "libtern/foundation/SpeedMode.hpp"

namespace libtern::foundation {

namespace {
// Constant-initialised, so it reads false from load time on, before any dynamic initialiser.
constinit std::atomic<bool> g_speed_mode{false};
}  // namespace

std::atomic<bool>& speed_mode_flag() noexcept { return g_speed_mode; }

// The flag publishes nothing else, so relaxed loads and stores are enough.
bool is_speed_mode_enabled() noexcept { return speed_mode_flag().load(std::memory_order_relaxed); }

void set_speed_mode_enabled(bool enabled) noexcept {
  speed_mode_flag().store(enabled, std::memory_order_relaxed);
}

}  // namespace libtern::foundation
