// Failures inside the listener thread are only logged: the command has already answered.
#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/event_tap.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"

namespace {

// The command's probe tap is allowed and the listener thread's own tap is refused, so the command
// answers null while the thread finds nothing to listen with, and Fn then reaches the focused
// application without a trigger.
TEST(ListenerThread, TapRefusedToTheThreadIsLoggedAndNothingListens) {
  ASSERT_TRUE(platform::select(platform::Kind::Sim));
  auto& taps = platform::sim::event_taps();
  taps.reset();
  hotkey_test::LogCapture log;
  std::atomic<bool> thread_tried{false};
  // The hook receives the running number of the creation: 1 is the probe, 2 the thread's tap.
  // Refusing from 2 on lets the command pass its own check first.
  taps.on_create_tap([&](int attempt) {
    if (attempt == 2) {
      taps.set_tap_creation_fails(true);
      thread_tried = true;
    }
  });
  auto app = hotkey_test::make_app();
  EXPECT_EQ(hotkey_test::invoke(*app, "enable_modifier_listener"), shell::json(nullptr));
  const std::string line =
      "[error] [talvo_desktop_lib::hotkey_modifier_macos] macOS CGEventTap creation failed — "
      "Accessibility / Input Monitoring permission needed";
  // The refusal is logged on another thread, so this polls for up to 1000 x 5 ms, about 5 s.
  for (int i = 0; i < 1000 && !log.contains(line); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(thread_tried);
  EXPECT_TRUE(log.contains(line));
  EXPECT_EQ(taps.taps_alive(), 0);
  hotkey_test::EventRecorder events(*app);
  EXPECT_TRUE(taps.modifier_down(platform::keycode::kFunction));
  EXPECT_TRUE(taps.modifier_up(platform::keycode::kFunction));
  EXPECT_EQ(events.take(), std::vector<std::string>{});
  // Later calls answer success though no listener runs.
  EXPECT_EQ(hotkey_test::invoke(*app, "enable_modifier_listener"), shell::json(nullptr));
}

}  // namespace
