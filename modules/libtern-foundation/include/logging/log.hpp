#pragma once

#include <fmt/format.h>

#include "logging/logging.hpp"

/// The one form of every native log statement: test first, format only when enabled, and pass
/// the statement's own source path to both entry points.
#define LIBTERN_LOG(level, ...)                                                  \
  do {                                                                           \
    if (::logging::is_enabled_for((level), __FILE__)) {                          \
      ::logging::log_with_source((level), __FILE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                            \
  } while (false)
