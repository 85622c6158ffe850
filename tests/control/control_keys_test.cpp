// The modifier-key and grant verbs.
#include "platform/accessibility.h"
#include "platform/event_tap.h"
#include "platform/sim/event_tap.h"
#include "tests/control/fixture.h"

namespace {

using shell::json;
using talvo_test::ControlSim;

// Each accepted verb is checked twice: by the flags the tap reports straight afterwards, and by
// the key events that reached the focused application.
TEST_F(ControlSim, ModifierKeysAndGrants) {
  auto& taps = platform::sim::event_taps();
  ok("modifiers.down", {{"key", "Fn"}});
  EXPECT_EQ(taps.current_flags() & platform::kFlagSecondaryFn, platform::kFlagSecondaryFn);
  ok("modifiers.down", {{"key", "rightOption"}});
  EXPECT_NE(taps.current_flags() & platform::kFlagOption, 0u);
  // Pressed as "rightOption" and released as "rightoption": key names match whatever their case.
  ok("modifiers.up", {{"key", "rightoption"}});
  ok("modifiers.up", {{"key", "fn"}});
  EXPECT_EQ(taps.current_flags() & (platform::kFlagSecondaryFn | platform::kFlagOption), 0u);
  // Two presses and two releases make four events; the first two keep the order of the presses.
  auto events = taps.focused_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].key_code, platform::keycode::kFunction);
  EXPECT_EQ(events[1].key_code, platform::keycode::kRightOption);

  EXPECT_EQ(error("modifiers.down", {{"key", "hyper"}}), "unknown key name: hyper");
  EXPECT_EQ(error("modifiers.up"), "key missing");
  // A refused verb posts nothing, so the count stays at four.
  EXPECT_EQ(taps.focused_events().size(), 4u);

  // Only the grant that is named changes: accessibility still reads as given.
  ok("permissions.set", {{"inputMonitoring", false}});
  EXPECT_FALSE(taps.preflight_listen_event_access());
  EXPECT_TRUE(taps.is_process_trusted());
  ok("permissions.set", {{"accessibility", false}, {"inputMonitoring", true}});
  EXPECT_TRUE(taps.preflight_listen_event_access());
  EXPECT_FALSE(taps.is_process_trusted());
  EXPECT_FALSE(platform::accessibility().is_process_trusted());
  EXPECT_EQ(error("permissions.set"), "inputMonitoring or accessibility missing");
  EXPECT_EQ(error("permissions.set", {{"accessibility", "yes"}}),
            "accessibility must be true or false");
  // The refused "yes" leaves the grant withdrawn, as the last accepted call set it.
  EXPECT_FALSE(taps.is_process_trusted());
}

}  // namespace

namespace talvo_test {
void reset_taps() { platform::sim::event_taps().reset(); }
}  // namespace talvo_test
