// The modifier-only listener on the simulated desktop: key sequences typed on the simulated
// keyboard pass the real listener thread's tap, and the events it sends (and the events it
// keeps from the focused application) are checked against tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/sim/event_tap.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"
#include "tests/hotkey/listener_app.h"

namespace {

using hotkey_test::g_now_ms;
using hotkey_test::listener_app;
namespace kc = platform::keycode;
using hotkey_test::EventRecorder;
using platform::TapEvent;
using platform::TapEventType;
using Events = std::vector<std::string>;

// Key sequences are written as lists of steps and played against the one listener that the whole
// process shares. Each step becomes a simulated key event or a move of the counter clock, and the
// test gathers the events sent and the key codes withheld from the focused application, then
// compares both with the table. Because the listener keeps its state between cases, each sequence
// has to end with its keys up, and the fixture moves the clock on before each test. The tests
// after the table cover the three-key chord, the events the windows receive and a second enable.
enum class Act { Down, Up, Key, Raw, Wait };
struct Step {
  Act act;
  // Stays 0 for Wait, which involves no key.
  uint16_t code = 0;
  int64_t value = 0;  // Raw: the flags; Wait: milliseconds
};
Step down(uint16_t c) { return {Act::Down, c}; }
Step up(uint16_t c) { return {Act::Up, c}; }
Step key(uint16_t c) { return {Act::Key, c}; }
// The flags travel through the signed value field and are cast back to uint64_t when posted, so
// their bits are unchanged.
Step raw(uint16_t c, uint64_t flags) { return {Act::Raw, c, static_cast<int64_t>(flags)}; }
// Only the counter clock moves; the test does not sleep, so a 2000 ms hold costs no real time.
Step wait_ms(int64_t ms) { return {Act::Wait, 0, ms}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  Events events;
  // The key codes whose events the focused application must not see, in order.
  std::vector<uint16_t> dropped;
};

// Lets GoogleTest print a case by its name when a test fails, instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Every test starts with fresh simulator counts and records but with the same running listener and
// application, so window events from earlier tests are still there.
class Listener : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Has to come before the reset: the first call starts the listener, which makes taps of its
    // own, and the reset then clears those attempts from the counts. The running tap survives the
    // reset.
    listener_app();
    platform::sim::event_taps().reset();
    // The clock is never set back, so without this hour a case starting with Fn could pair with
    // the Fn tap that ended the previous case and report a double tap.
    g_now_ms += 3'600'000;  // far from every earlier release
  }
};

TEST_P(Listener, SequenceSendsExactlyItsTriggers) {
  auto& taps = platform::sim::event_taps();
  EventRecorder events(listener_app());
  std::vector<uint16_t> dropped;
  for (const auto& s : GetParam().steps) {
    // A Wait step posts no event, so it must never count as dropped.
    bool delivered = true;
    switch (s.act) {
      case Act::Down:
        delivered = taps.modifier_down(s.code);
        break;
      case Act::Up:
        delivered = taps.modifier_up(s.code);
        break;
      case Act::Key:
        delivered = taps.key_down(s.code);
        // Only the press can add to the dropped list; the release of an ordinary key must always
        // be delivered.
        EXPECT_TRUE(taps.key_up(s.code));
        break;
      case Act::Raw:
        // Posts a flags-changed event with exactly these flags, which allows combinations that
        // ordinary typing would not give, such as an Fn event whose Fn bit has not changed.
        delivered = taps.post({TapEventType::FlagsChanged, s.code, static_cast<uint64_t>(s.value)});
        break;
      case Act::Wait:
        g_now_ms += s.value;
        break;
    }
    // Press and release are recorded separately, so one withheld Fn tap adds its key code twice.
    if (!delivered) dropped.push_back(s.code);
  }
  EXPECT_EQ(events.take(), GetParam().events);
  EXPECT_EQ(dropped, GetParam().dropped);
  // A key left down would carry over into the next case, since the listener is shared.
  EXPECT_EQ(taps.current_flags(), 0u) << "a case must end with every key up";
}

const uint16_t kFn = kc::kFunction, kLCtrl = kc::kLeftControl, kRCtrl = kc::kRightControl,
               kLOpt = kc::kLeftOption, kROpt = kc::kRightOption, kLCmd = kc::kLeftCommand,
               kRCmd = kc::kRightCommand;

// The order of the expected events matters, also where one key event sends several: a second quick
// Fn press gives the hold before the double tap, and its release ends them in that order. The
// double-tap limit is exclusive: a gap of 399 ms counts and 400 ms does not. A third quick tap
// pairs with the second, so three taps give two double taps. Fn and right Control are withheld on
// press and release, while left Control, Option, Command and Escape pass through.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Listener,
    ::testing::Values(
        Case{"example_sequence",
             {down(kFn), down(kLCtrl), up(kLCtrl), up(kFn), wait_ms(250), down(kFn), up(kFn)},
             {"fn-hold:pressed", "command-fn-ctrl:pressed", "command-fn-ctrl:released",
              "fn-hold:released", "fn-hold:pressed", "fn-double-tap:pressed", "fn-hold:released",
              "fn-double-tap:released"},
             {kFn, kFn, kFn, kFn}},
        Case{"left_and_right_control",
             {down(kLCtrl), down(kRCtrl), up(kRCtrl), up(kLCtrl)},
             {"right-ctrl-hold:pressed", "right-ctrl-hold:released"},
             {kRCtrl, kRCtrl}},
        Case{"left_control_released_while_right_is_held",
             {down(kRCtrl), down(kLCtrl), up(kLCtrl), up(kRCtrl), down(kFn), up(kFn)},
             // The shared Control bit stays set while left Control goes up; left Control must
             // not count as down afterwards, so Fn alone is no chord.
             {"right-ctrl-hold:pressed", "right-ctrl-hold:released", "fn-hold:pressed",
              "fn-hold:released"},
             {kRCtrl, kRCtrl, kFn, kFn}},
        Case{"left_keys_released_while_right_twins_are_held",
             {down(kRCmd), down(kLCmd), up(kLCmd), down(kROpt), down(kLOpt), up(kLOpt), up(kROpt),
              up(kRCmd), down(kLCtrl), up(kLCtrl)},
             {"right-option-hold:pressed", "right-option-hold:released"},
             {}},
        Case{"fn_with_unchanged_bit",
             {raw(kFn, 0), down(kFn), raw(kFn, platform::kFlagSecondaryFn), up(kFn)},
             {"fn-hold:pressed", "fn-hold:released"},
             {kFn, kFn}},
        Case{"right_option_double_tap_is_two_holds",
             {down(kROpt), up(kROpt), wait_ms(100), down(kROpt), up(kROpt)},
             {"right-option-hold:pressed", "right-option-hold:released",
              "right-option-hold:pressed", "right-option-hold:released"},
             {}},
        Case{"fn_again_after_399_ms",
             {down(kFn), up(kFn), wait_ms(399), down(kFn), up(kFn)},
             {"fn-hold:pressed", "fn-hold:released", "fn-hold:pressed", "fn-double-tap:pressed",
              "fn-hold:released", "fn-double-tap:released"},
             {kFn, kFn, kFn, kFn}},
        Case{"fn_again_after_400_ms",
             {down(kFn), up(kFn), wait_ms(400), down(kFn), up(kFn)},
             {"fn-hold:pressed", "fn-hold:released", "fn-hold:pressed", "fn-hold:released"},
             {kFn, kFn, kFn, kFn}},
        Case{"right_control_double_tap",
             {down(kRCtrl), up(kRCtrl), wait_ms(120), down(kRCtrl), wait_ms(2000), up(kRCtrl)},
             {"right-ctrl-hold:pressed", "right-ctrl-hold:released", "right-ctrl-hold:pressed",
              "right-ctrl-double-tap:pressed", "right-ctrl-hold:released",
              "right-ctrl-double-tap:released"},
             {kRCtrl, kRCtrl, kRCtrl, kRCtrl}},
        Case{"three_quick_fn_taps",
             {down(kFn), up(kFn), wait_ms(100), down(kFn), up(kFn), wait_ms(100), down(kFn),
              up(kFn)},
             {"fn-hold:pressed", "fn-hold:released", "fn-hold:pressed", "fn-double-tap:pressed",
              "fn-hold:released", "fn-double-tap:released", "fn-hold:pressed",
              "fn-double-tap:pressed", "fn-hold:released", "fn-double-tap:released"},
             {kFn, kFn, kFn, kFn, kFn, kFn}},
        Case{"fn_with_right_control_chord",
             {down(kFn), down(kRCtrl), up(kRCtrl), up(kFn)},
             {"fn-hold:pressed", "right-ctrl-hold:pressed", "command-fn-ctrl:pressed",
              "right-ctrl-hold:released", "command-fn-ctrl:released", "fn-hold:released"},
             {kFn, kRCtrl, kRCtrl, kFn}},
        Case{"control_command_option_with_right_keys",
             {down(kRCmd), down(kROpt), down(kLCtrl), up(kRCmd), up(kROpt), up(kLCtrl)},
             {"right-option-hold:pressed", "command-ctrl-win-alt:pressed",
              "command-ctrl-win-alt:released", "right-option-hold:released"},
             {}},
        Case{"escape_and_other_keys",
             {key(kc::kEscape), down(kc::kLeftShift), key(0), up(kc::kLeftShift),
              down(kc::kCapsLock), up(kc::kCapsLock), key(kc::kEscape)},
             {"cancel", "cancel"},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(Listener, ChordOfControlCommandOptionInAnyOrder) {
  auto& taps = platform::sim::event_taps();
  std::array<uint16_t, 3> keys{kLCtrl, kLCmd, kLOpt};
  // next_permutation reports no further order once it passes the last sorted one, so starting from
  // sorted keys is what makes the loop visit all 6 orders.
  std::ranges::sort(keys);
  do {
    // Each order is tried with each of the three keys going up first, as releasing any one of them
    // must end the chord.
    for (size_t first_up = 0; first_up < 3; ++first_up) {
      EventRecorder events(listener_app());
      Events seen;
      taps.modifier_down(keys[0]);
      taps.modifier_down(keys[1]);
      EXPECT_EQ(events.take(), Events{}) << "two keys make no chord";
      taps.modifier_down(keys[2]);
      EXPECT_EQ(events.take(), Events{"command-ctrl-win-alt:pressed"});
      taps.modifier_up(keys[first_up]);
      EXPECT_EQ(events.take(), Events{"command-ctrl-win-alt:released"});
      // The chord has already ended, so the two remaining releases must send nothing.
      for (size_t i = 0; i < 3; ++i) {
        if (i != first_up) taps.modifier_up(keys[i]);
      }
      EXPECT_EQ(events.take(), Events{});
    }
  } while (std::ranges::next_permutation(keys).found);
  EXPECT_TRUE(std::ranges::none_of(taps.focused_events(),
                                   [](const TapEvent& e) { return e.key_code == 0; }));
  // The record has grown since SetUp: 6 orders x 3 first releases x 6 events (three presses, three
  // releases) = 108.
  EXPECT_EQ(taps.focused_events().size(), 6u * 3u * 6u) << "chord keys are never dropped";
}

TEST_F(Listener, EscReachesTheWindowsAsCancelAndTheFocusedApplicationStill) {
  auto& app = listener_app();
  auto& taps = platform::sim::event_taps();
  // The windows belong to the shared application and may hold events from earlier tests, so only
  // the growth is checked.
  auto before = hotkey_test::window_events(app, "overlay").size();
  EXPECT_TRUE(taps.key_down(kc::kEscape));
  auto after = hotkey_test::window_events(app, "overlay");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "talvo://cancel {}");
  EXPECT_EQ(hotkey_test::window_events(app, "main").back(), "talvo://cancel {}");
  ASSERT_EQ(taps.focused_events().size(), 1u);
  EXPECT_EQ(taps.focused_events()[0].key_code, kc::kEscape);
}

TEST_F(Listener, TriggersReachTheWindowsAsHotkeyEvents) {
  auto& app = listener_app();
  auto& taps = platform::sim::event_taps();
  auto before = hotkey_test::window_events(app, "main").size();
  taps.modifier_down(kROpt);
  taps.modifier_up(kROpt);
  auto after = hotkey_test::window_events(app, "main");
  ASSERT_EQ(after.size(), before + 2);
  // The recorder's "right-option-hold:pressed" is split here into a trigger and a state, which is
  // the form the windows receive.
  EXPECT_EQ(after[before], R"(talvo://hotkey {"state":"pressed","trigger":"right-option-hold"})");
  EXPECT_EQ(after[before + 1],
            R"(talvo://hotkey {"state":"released","trigger":"right-option-hold"})");
}

TEST_F(Listener, SecondEnableAnswersAtOnceWithoutPromptsOrProbes) {
  auto& taps = platform::sim::event_taps();
  // With both grants gone and tap creation refused, any repeated check would show up as an error,
  // a prompt or an attempt. A null answer with all counts at 0 shows that the call returned before
  // any of them.
  taps.set_accessibility(false);
  taps.set_input_monitoring(false);
  taps.set_tap_creation_fails(true);
  EXPECT_EQ(hotkey_test::invoke(listener_app(), "enable_modifier_listener"), shell::json(nullptr));
  EXPECT_EQ(taps.tap_attempts(), 0);
  EXPECT_EQ(taps.listen_access_requests(), 0);
  EXPECT_EQ(taps.accessibility_prompts(), 0);
  // This is the listener's own tap, still alive from the first start.
  EXPECT_EQ(taps.taps_alive(), 1);
}

}  // namespace
