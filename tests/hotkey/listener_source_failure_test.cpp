// A listener thread whose run-loop source cannot be made logs it, releases its tap and ends.
#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/event_tap.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"

namespace {

// The listener thread gets its tap but no run-loop source, and the test follows the failure from
// the log line to the released tap and to right Control reaching the focused application without a
// trigger.
TEST(ListenerThread, RunLoopSourceFailureIsLoggedAndTheTapReleased) {
  ASSERT_TRUE(platform::select(platform::Kind::Sim));
  auto& taps = platform::sim::event_taps();
  taps.reset();
  taps.set_run_loop_source_fails(true);
  hotkey_test::LogCapture log;
  auto app = hotkey_test::make_app();
  EXPECT_EQ(hotkey_test::invoke(*app, "enable_modifier_listener"), shell::json(nullptr));
  const std::string line =
      "[error] [talvo_desktop_lib::hotkey_modifier_macos] create_runloop_source failed";
  for (int i = 0; i < 1000 && !log.contains(line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(log.contains(line));
  // The log line may appear before the thread has let go of its tap, so the release gets its own
  // wait of up to about 5 s.
  for (int i = 0; i < 1000 && taps.taps_alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both creations succeeded, the probe and the thread's tap, so zero taps alive means that both
  // were released.
  EXPECT_EQ(taps.tap_attempts(), 2);
  EXPECT_EQ(taps.taps_alive(), 0);
  hotkey_test::EventRecorder events(*app);
  EXPECT_TRUE(taps.modifier_down(platform::keycode::kRightControl));
  EXPECT_TRUE(taps.modifier_up(platform::keycode::kRightControl));
  EXPECT_EQ(events.take(), std::vector<std::string>{});
}

}  // namespace
