// Placeholder until the logging core lands: nothing is captured.
#include "logging/testing.hpp"

namespace logging::testing {

struct LogCapture::Impl {};
LogCapture::LogCapture() : impl(std::make_unique<Impl>()) {}
LogCapture::~LogCapture() = default;
std::vector<CapturedLine> LogCapture::lines() const { return {}; }
std::vector<std::string> LogCapture::messages() const { return {}; }
void LogCapture::clear() {}

}  // namespace logging::testing
