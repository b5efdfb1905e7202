#pragma once

#include <atomic>

// Process-wide state shared by the logging sources of one module.
namespace logging::detail {

/// True from the end of a successful init to the end of shutdown.
extern std::atomic<bool> initialized;
/// True from the first shutdown on; never cleared.
extern std::atomic<bool> shut_down;
/// Source path of the filtered log call in progress on this thread; "" at all other times.
extern thread_local constinit const char* current_source_file;

}  // namespace logging::detail
