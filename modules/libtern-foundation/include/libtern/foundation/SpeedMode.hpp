#pragma once

#include <atomic>

namespace libtern::foundation {

/// The process-wide speed-mode flag (true while the motor firmware runs in speed mode, with
/// back-EMF measurement disabled); false at load. Plain atomic loads and stores only.
std::atomic<bool>& speed_mode_flag() noexcept;

/// Reads the speed-mode flag.
bool is_speed_mode_enabled() noexcept;

/// Stores `enabled` into the speed-mode flag; no comparison, no logging, no firmware traffic.
void set_speed_mode_enabled(bool enabled) noexcept;

}  // namespace libtern::foundation
