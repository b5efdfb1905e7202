#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

/// The library's logging system: the logger "core", its level filters and the entry points
/// that every log statement goes through. Each extension module links its own copy.
namespace logging {

/// Log severity; a higher value is more severe and thresholds compare by number.
enum class Level : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  warn = 3,
  error = 4,
  critical = 5,
  off = 6
};

/// Builds the logger "core" (console and rotating file under ".kestrel/logs" of the working
/// directory, made absolute here once); no-op when already initialised. Throws
/// std::filesystem::filesystem_error or spdlog's exception, and then leaves logging
/// uninitialised, so that a later call tries again.
void init();
/// Stops the periodic flusher and drops every logger; the filtered path stays silent for good.
void shutdown();
/// Restarts the elapsed-time column at zero from now.
void initialize_timer();
/// The logger "core"; throws std::runtime_error when it is not registered.
std::shared_ptr<spdlog::logger> core();

/// True when a statement at `level` in source file `filepath` (may be null) is to be written.
bool is_enabled_for(Level level, const char* filepath);
/// Writes `message` through the default logger with `filepath` as the line's source file.
void log_with_source(Level level, const char* filepath, std::string_view message);

/// Receiver of log statements in place of the logger; must not throw (see set_route).
using Route = void (*)(Level level, const char* filepath, std::string_view message) noexcept;
/// Installs `route` (null removes it; off by default). While a route is installed, every
/// statement is wanted, whatever the filters and whether or not the logger was initialised, and
/// goes to the route instead of the logger: the receiver chooses what to keep. For a module
/// whose logger is never initialised, so that its lines reach the host program on request.
void set_route(Route route);

// Filter setters; each holds the filter mutex for its whole work. Filters live independently
// of the logger: they may be set before init and survive shutdown.

/// Threshold for statements that neither a file nor a package filter covers (initially info).
void set_global_level(Level level);
/// Threshold for source files with this base name (extension included), over every other filter.
void set_file_level(const std::string& filename, Level level);
/// Removes the file filter with exactly this key, if any.
void clear_file_level(const std::string& filename);
/// Removes every file and package filter and sets the global level back to info.
void clear_filters();
/// Threshold for paths containing `package`; a fragment keeps its place when set again.
void set_package_level(const std::string& package, Level level);
/// Removes the package filter for exactly this fragment, if any.
void clear_package_level(const std::string& package);
/// The lowest of the global level and every file and package filter's level: no statement below
/// it is written, whatever its source file.
Level lowest_threshold();

}  // namespace logging
