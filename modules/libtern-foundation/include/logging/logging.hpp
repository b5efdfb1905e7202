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
enum class Level : std::int32_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, critical = 5, off = 6 };

/// Builds the logger "core" (console and rotating file under ".kestrel/logs"); no-op when
/// already initialised. Throws std::filesystem::filesystem_error or spdlog's exception.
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

/// Filter setters, each guarded by the filter mutex.
void set_global_level(Level level);
void set_file_level(const std::string& filename, Level level);
void clear_file_level(const std::string& filename);
void clear_filters();
void set_package_level(const std::string& package, Level level);
void clear_package_level(const std::string& package);

}  // namespace logging
