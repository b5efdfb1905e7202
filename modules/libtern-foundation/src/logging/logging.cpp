// Placeholder until the logging core lands: every statement is disabled.
#include "logging/logging.hpp"

#include <stdexcept>

namespace logging {

void init() {}
void shutdown() {}
void initialize_timer() {}
std::shared_ptr<spdlog::logger> core() {
  throw std::runtime_error("logging::init() must be called before using logging::core()");
}
bool is_enabled_for(Level, const char*) { return false; }
void log_with_source(Level, const char*, std::string_view) {}
void set_global_level(Level) {}
void set_file_level(const std::string&, Level) {}
void clear_file_level(const std::string&) {}
void clear_filters() {}
void set_package_level(const std::string&, Level) {}
void clear_package_level(const std::string&) {}

}  // namespace logging
