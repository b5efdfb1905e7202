/*
 * Publishes around the attaching and detaching of a recording sink, then compares what the sink
 * kept.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "libtern/hal/StatusChannel.hpp"

namespace libtern::hal {
namespace {

struct RecordingSink : StatusSink {
  // Copies the text, since a view need not outlive the call.
  void publish(std::string_view message) override { messages.emplace_back(message); }
  std::vector<std::string> messages;
};

TEST(StatusChannelTest, DiscardsWithoutSinkAndForwardsInOrderWithOne) {
  StatusChannel& channel = StatusChannel::instance();
  EXPECT_EQ(&channel, &StatusChannel::instance());

  channel.publish("dropped");
  RecordingSink sink;
  channel.setSink(&sink);
  channel.publish("first");
  channel.publish("second");
  // The channel is shared and `sink` is local, so it is detached before going out of scope.
  channel.setSink(nullptr);
  channel.publish("dropped again");

  EXPECT_EQ(sink.messages, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace libtern::hal
