#pragma once

#include <spdlog/common.h>

#include "logging/logging.hpp"

namespace logging {

/// The logging library's level for `level`; values outside trace..off map to info.
spdlog::level::level_enum to_spdlog_level(Level level);

/// The inverse of `to_spdlog_level` on the seven named levels.
Level from_spdlog_level(spdlog::level::level_enum level);

}  // namespace logging
