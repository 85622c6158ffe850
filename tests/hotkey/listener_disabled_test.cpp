// When the system turns the listener's tap off, the listener stays silent: it does not turn
// the tap on again.
#include <gtest/gtest.h>

#include "tests/hotkey/listener_app.h"

namespace {

TEST(ListenerDisabled, TapTurnedOffBySystemStaysSilent) {
  auto& app = hotkey_test::listener_app();
  auto& taps = platform::sim::event_taps();
  hotkey_test::EventRecorder events(app);
  EXPECT_FALSE(taps.modifier_down(platform::keycode::kFunction));
  EXPECT_FALSE(taps.modifier_up(platform::keycode::kFunction));
  EXPECT_EQ(events.take(), (std::vector<std::string>{"fn-hold:pressed", "fn-hold:released"}));

  taps.disable_taps(platform::TapEventType::TapDisabledByUserInput);
  EXPECT_TRUE(taps.modifier_down(platform::keycode::kFunction));
  EXPECT_TRUE(taps.modifier_up(platform::keycode::kFunction));
  EXPECT_TRUE(taps.key_down(platform::keycode::kEscape));
  EXPECT_EQ(events.take(), std::vector<std::string>{});
}

}  // namespace
