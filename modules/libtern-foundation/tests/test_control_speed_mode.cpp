// The process-wide speed-mode flag.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "libtern/foundation/SpeedMode.hpp"

namespace {

namespace lf = libtern::foundation;

static_assert(std::atomic<bool>::is_always_lock_free);

TEST(SpeedMode, OneFlagBehindAccessorReadAndWrite) {
  // ctest runs every test in its own process, so this is the load-time value.
  EXPECT_FALSE(lf::is_speed_mode_enabled());
  EXPECT_EQ(&lf::speed_mode_flag(), &lf::speed_mode_flag());
  lf::set_speed_mode_enabled(true);
  EXPECT_TRUE(lf::speed_mode_flag().load());
  lf::set_speed_mode_enabled(true);
  EXPECT_TRUE(lf::is_speed_mode_enabled());
  lf::speed_mode_flag().store(false);
  EXPECT_FALSE(lf::is_speed_mode_enabled());
}

TEST(SpeedMode, SetOnOneThreadSeenOnAnother) {
  lf::set_speed_mode_enabled(false);
  std::thread writer([] { lf::set_speed_mode_enabled(true); });
  writer.join();
  EXPECT_TRUE(lf::is_speed_mode_enabled());
  lf::set_speed_mode_enabled(false);
}

}  // namespace
