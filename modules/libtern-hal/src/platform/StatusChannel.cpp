#include "libtern/hal/StatusChannel.hpp"

#include <utility>

namespace libtern::hal {

StatusChannel& StatusChannel::instance() {
  // Never destroyed, as the platform: it stays valid for threads still running at exit.
  static StatusChannel* const channel = new StatusChannel();
  return *channel;
}

void StatusChannel::setActivity(std::string activity) { activityName = std::move(activity); }

const std::string& StatusChannel::activity() const { return activityName; }

void StatusChannel::publish(const std::string& message) {
  if (sink != nullptr) {
    sink->publish(message);
  }
}

void StatusChannel::setSink(StatusSink* newSink) { sink = newSink; }

}  // namespace libtern::hal
