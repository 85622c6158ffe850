// Starting the modifier listener: the permission checks, the prompts, the probe tap and their
// messages, then the start itself and the listener's end with its application.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/event_tap.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"

namespace {

using shell::json;

// Each test sets the simulated grants and tap failures, calls the command that starts the
// listener, and compares the exact error text and the counts of prompts and tap attempts. The
// order of the checks shows in those counts: grants first, then a probe tap, then the listener
// thread's tap. A failure at either of the first two stages must leave STARTED false, so that a
// later call goes through everything again. The last test lets the start succeed and follows the
// listener to the end of its application.
const std::string kPermission =
    "Talvo нужен macOS permission: {}. Открой System Settings -> Privacy & Security, добавь "
    "/Applications/Talvo.app в Input Monitoring и Accessibility, включи галки, затем полностью "
    "перезапусти Talvo (Cmd+Q -> открыть снова).";

std::string permission(const std::string& missing) {
  auto s = kPermission;
  // Replaces the two characters of the placeholder in a copy, so the template can be used again.
  // The template must contain "{}", since replace throws when find returns npos.
  return s.replace(s.find("{}"), 2, missing);
}

const std::string kStale =
    "CGEventTap фейлится при granted permissions — stale TCC grant от предыдущей версии Talvo. "
    "Открой System Settings -> Privacy & Security, в обоих списках (Input Monitoring и "
    "Accessibility) удали Talvo (минусом), затем добавь /Applications/Talvo.app заново (плюсом), "
    "включи галки, и полностью перезапусти Talvo (Cmd+Q -> открыть снова).";

// Both arguments are "granted" or "missing", Input Monitoring first, and they describe the grants
// as they stand after the probe failed.
std::string preflight(const char* im, const char* ax) {
  return std::string("CGEventTap creation failed after permission preflight (Input Monitoring: ") +
         im + ", Accessibility: " + ax +
         "). Полностью закрой Talvo через Cmd+Q, проверь обе галки в System Settings -> Privacy & "
         "Security -> Input Monitoring и Accessibility, затем открой Talvo снова.";
}

// Each test gets its own application, so a listener started by one test ends with that test.
class EnableListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::select(platform::Kind::Sim));
    taps().reset();
    app = hotkey_test::make_app();
  }
  static platform::sim::SimEventTaps& taps() { return platform::sim::event_taps(); }
  shell::Result<json> enable() { return hotkey_test::invoke(*app, "enable_modifier_listener"); }
  std::unique_ptr<shell::App> app;
};

// The two counts are what a single call adds; a request is expected only for a grant that is
// missing.
struct GrantRow {
  const char* name;
  bool input_monitoring;
  bool accessibility;
  std::string message;
  int listen_requests;
  int accessibility_prompts;
};

TEST_F(EnableListener, MissingPermissionsAreRequestedAndNamed) {
  const GrantRow rows[] = {
      {"input monitoring", false, true, permission("Input Monitoring"), 1, 0},
      {"both", false, false, permission("Input Monitoring и Accessibility"), 1, 1},
      {"accessibility", true, false, permission("Accessibility"), 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    taps().reset();
    taps().set_input_monitoring(r.input_monitoring);
    taps().set_accessibility(r.accessibility);
    EXPECT_EQ(enable(), shell::Result<json>(shell::fail(r.message)));
    EXPECT_EQ(taps().listen_access_requests(), r.listen_requests);
    EXPECT_EQ(taps().accessibility_prompts(), r.accessibility_prompts);
    // The probe is not reached while a grant is missing.
    EXPECT_EQ(taps().tap_attempts(), 0);
    // Nothing was started: the next call checks (and prompts) again.
    EXPECT_EQ(enable(), shell::Result<json>(shell::fail(r.message)));
    // There is no reset between the two calls, so the counts add up: 1 becomes 2, and 0 stays 0.
    EXPECT_EQ(taps().listen_access_requests(), 2 * r.listen_requests);
    EXPECT_EQ(taps().accessibility_prompts(), 2 * r.accessibility_prompts);
    EXPECT_FALSE(hotkey_modifier_macos::STARTED.load());
  }
}

// The reset in SetUp leaves both grants in place, so the preflight passes without prompts and the
// single attempt is the probe. Its failure cannot be put down to a missing permission, which
// selects the separate message.
TEST_F(EnableListener, FailedProbeWithBothGrantsIsAStaleGrant) {
  taps().set_tap_creation_fails(true);
  EXPECT_EQ(enable(), shell::Result<json>(shell::fail(kStale)));
  EXPECT_EQ(taps().tap_attempts(), 1);
  EXPECT_EQ(taps().listen_access_requests(), 0);
  EXPECT_EQ(taps().accessibility_prompts(), 0);
  EXPECT_FALSE(hotkey_modifier_macos::STARTED.load());
}

TEST_F(EnableListener, FailedProbeReportsTheGrantsAskedAgain) {
  struct Row {
    bool revoke_input_monitoring;
    bool revoke_accessibility;
    std::string message;
  };
  const Row rows[] = {
      {true, false, preflight("missing", "granted")},
      {false, true, preflight("granted", "missing")},
      {true, true, preflight("missing", "missing")},
  };
  for (const auto& r : rows) {
    // Gives back the grants that the previous row took away; without it the next row would fail in
    // the preflight and never reach the probe.
    taps().reset();
    // The grant goes away between the preflight and the probe.
    taps().on_create_tap([&](int) {
      // This runs inside the probe's creation, after the preflight saw both grants, so "missing"
      // in the message can only come from asking again.
      if (r.revoke_input_monitoring) taps().set_input_monitoring(false);
      if (r.revoke_accessibility) taps().set_accessibility(false);
    });
    EXPECT_EQ(enable(), shell::Result<json>(shell::fail(r.message)));
    EXPECT_FALSE(hotkey_modifier_macos::STARTED.load());
  }
}

TEST_F(EnableListener, DesktopWithoutEventTapsSaysSo) {
  // This machine's desktop without a display (the set is made at its first use).
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The application was made while the simulated desktop was selected, yet the command must answer
  // for the desktop selected at the time of the call.
  platform::select(platform::Kind::Native);
#ifdef TALVO_WITH_X11_DESKTOP
  // The expected text depends on whether the build includes the X11 desktop.
  const char* expected = "modifier-only hot keys: needs an X11 desktop; DISPLAY is not set";
#else
  const char* expected = "modifier hot keys are not available on this desktop";
#endif
  EXPECT_EQ(enable(), shell::Result<json>(shell::fail(expected)));
  platform::select(platform::Kind::Sim);
  EXPECT_FALSE(hotkey_modifier_macos::STARTED.load());
}

TEST_F(EnableListener, StartsTheListenerOnceAfterAProbe) {
  EXPECT_EQ(enable(), json(nullptr));
  EXPECT_TRUE(hotkey_modifier_macos::STARTED.load());
  // The command answers before the thread's tap is necessarily running, so the counts below are
  // read only after this wait.
  ASSERT_TRUE(taps().wait_for_running_taps(1, std::chrono::seconds(10)));
  EXPECT_EQ(taps().tap_attempts(), 2);  // the probe and the listener's tap
  EXPECT_EQ(taps().taps_alive(), 1);    // the probe was released
  EXPECT_EQ(taps().listen_access_requests(), 0);
  EXPECT_EQ(taps().accessibility_prompts(), 0);

  // With the grants gone, a second call that still checked would fail or prompt; unchanged counts
  // show that it returns early.
  taps().set_input_monitoring(false);
  taps().set_accessibility(false);
  EXPECT_EQ(enable(), json(nullptr));
  EXPECT_EQ(taps().tap_attempts(), 2);
  EXPECT_EQ(taps().listen_access_requests(), 0);
  EXPECT_EQ(taps().accessibility_prompts(), 0);

  // Destroying the application stops the listener and joins its thread, which releases the
  // tap: a key event then reaches the focused application without calling into the
  // destroyed application.
  app.reset();
  // No polling is needed, because the thread has been joined by the time reset returns.
  EXPECT_EQ(taps().taps_alive(), 0);
  // A running listener would withhold Fn, so delivery also shows that no tap is left.
  EXPECT_TRUE(taps().modifier_down(platform::keycode::kFunction));
  EXPECT_TRUE(taps().modifier_up(platform::keycode::kFunction));
}

}  // namespace
