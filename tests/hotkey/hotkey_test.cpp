// Accelerator hot keys: the parser and its identifiers, normalisation, the five registration
// commands with their rollbacks and conflicts, the handler's role order and the events that
// reach the windows, on the simulated desktop.
#include "src/hotkey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "platform/sim/hotkeys.h"
#include "shell/plugins/global_shortcut.h"
#include "tests/hotkey/fixture.h"

namespace {

namespace gs = shell::plugins::global_shortcut;
using hotkey_test::EventRecorder;
using hotkey_test::invoke;
using platform::KeyCombo;
using shell::json;

// The modifier mask that both "CmdOrCtrl+Alt" and "Cmd+Alt" stand for on the simulated desktop.
constexpr uint32_t kSuperAlt = platform::kSuper | platform::kAlt;

// ---------------------------------------------------------------- parser and identity

TEST(AcceleratorParser, AcceptsEveryListedMainKeyWithItsOwnIdentifier) {
  // The names are collected first, so that the identifiers can be compared across the whole list:
  // 26 letters, 10 digits, 24 function keys, 10 numpad digits and 33 named keys, 103 in total.
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
  for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Numpad") + c);
  for (const char* n :
       {"NumpadAdd",      "NumpadDecimal",  "NumpadDivide", "NumpadEnter", "NumpadEqual",
        "NumpadMultiply", "NumpadSubtract", "ArrowUp",      "ArrowDown",   "ArrowLeft",
        "ArrowRight",     "Space",          "Enter",        "Tab",         "Backspace",
        "Delete",         "Escape",         "Home",         "End",         "PageUp",
        "PageDown",       "Insert",         "Backquote",    "Backslash",   "BracketLeft",
        "BracketRight",   "Comma",          "Equal",        "Minus",       "Period",
        "Quote",          "Semicolon",      "Slash"}) {
    names.emplace_back(n);
  }
  std::set<uint32_t> ids;
  for (const auto& name : names) {
    // The flavour is passed explicitly, so the result does not depend on the platform selected at
    // the time.
    auto s = gs::parse("Ctrl+" + name, gs::CmdOrCtrl::Command);
    ASSERT_TRUE(s) << name << ": " << s.error();
    EXPECT_EQ(s->code, name);
    EXPECT_EQ(s->modifiers, platform::kControl) << name;
    ids.insert(s->id);
  }
  // The set drops duplicates, so two keys sharing an identifier would make it smaller than the
  // list. The handler tells combinations apart by this identifier, and a clash would send one
  // key's events to another role.
  EXPECT_EQ(ids.size(), names.size());
}

// Two spellings, the meaning of CmdOrCtrl used to parse both, and whether they must end up with
// the same identifier.
struct SameRow {
  const char* a;
  const char* b;
  gs::CmdOrCtrl flavour;
  bool same;
};

// Modifier order, letter case, aliases such as Option for Alt, and short key names such as "C" for
// "KeyC" must not change the identifier. Ctrl equals CmdOrCtrl only in the Control flavour, and
// Numpad1 stays apart from Digit1. "F1" against "F11" guards against matching by prefix.
TEST(AcceleratorParser, StringsOfTheSameCombinationShareTheIdentifier) {
  const auto mac = gs::CmdOrCtrl::Command;
  const auto linux = gs::CmdOrCtrl::Control;
  const SameRow rows[] = {
      {"CmdOrCtrl+Alt+C", "Alt+Cmd+KeyC", mac, true},
      {"CmdOrCtrl+Alt+C", "Command+Option+c", mac, true},
      {"CmdOrCtrl+Alt+C", "Ctrl+Alt+C", mac, false},
      {"CmdOrCtrl+Alt+C", "Ctrl+Alt+C", linux, true},
      {"CmdOrCtrl+Alt+C", "Super+Alt+C", linux, false},
      {"Meta+Space", "Super+Space", mac, true},
      {"Control+Tab", "Ctrl+Tab", mac, true},
      {"cmdorctrl+alt+k", "CmdOrCtrl+Alt+KeyK", mac, true},
      {"Alt+Shift+1", "Shift+Option+Digit1", mac, true},
      {"Shift+,", "Shift+Comma", mac, true},
      {"Ctrl+Numpad1", "Ctrl+Digit1", mac, false},
      {"F1", "F11", mac, false},
      {"Ctrl+Alt+C", "Ctrl+Alt+Shift+C", mac, false},
  };
  for (const auto& r : rows) {
    auto a = gs::parse(r.a, r.flavour);
    auto b = gs::parse(r.b, r.flavour);
    ASSERT_TRUE(a && b) << r.a << " / " << r.b;
    EXPECT_EQ(a->id == b->id, r.same) << r.a << " / " << r.b;
  }
}

TEST(AcceleratorParser, CmdOrCtrlIsCommandOnTheSimulatedMacDesktop) {
  ASSERT_TRUE(platform::select(platform::Kind::Sim));
  // Without a flavour argument, parse asks the selected platform at the time of the call, so the
  // same text gives Super here and Control after the switch below.
  auto s = gs::parse("CmdOrCtrl+Alt+C");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->combo(), (KeyCombo{kSuperAlt, "KeyC"}));
  platform::select(platform::Kind::Native);
  EXPECT_EQ(gs::parse("CmdOrCtrl+Alt+C")->combo(),
            (KeyCombo{platform::kControl | platform::kAlt, "KeyC"}));
  // The selection is shared by the whole process; the simulation is put back for the tests that
  // follow.
  platform::select(platform::Kind::Sim);
}

// The parser is strict: it neither skips empty parts nor reorders keys, and its message quotes the
// faulty part or the whole input. Modifiers must come before the one main key, so "A+Ctrl" is
// refused although both names are known. F24 is the last function key, hence the F25 row.
TEST(AcceleratorParser, RejectsMalformedAccelerators) {
  const std::pair<const char*, const char*> rows[] = {
      {"Ctrl+Alt", "no main key in \"Ctrl+Alt\""},
      {"Ctrl+Hyper+A", "unknown key name \"Hyper\""},
      {"Ctrl+A+B", "more than one main key in \"Ctrl+A+B\""},
      {"A+Ctrl", "modifier \"Ctrl\" after the main key"},
      {"Ctrl++A", "empty key name in \"Ctrl++A\""},
      {"Ctrl+KeyAA", "unknown key name \"KeyAA\""},
      {"Ctrl+F25", "unknown key name \"F25\""},
      {"Ctrl+\xC3\xA9", "unknown key name \"\xC3\xA9\""},
  };
  for (const auto& [input, message] : rows) {
    auto s = gs::parse(input, gs::CmdOrCtrl::Command);
    ASSERT_FALSE(s) << input;
    EXPECT_EQ(s.error(), message) << input;
  }
}

// Normalising splits at each plus sign, trims the parts, including Unicode spaces, drops empty
// ones and joins the rest. "++Cmd++K++" thus becomes "Cmd+K", where the parser alone would report
// an empty key name. The result is then parsed as a check, but the text keeps its spelling:
// "alt+CMD+k" stays as it is.
TEST(Normalize, TrimsPartsDropsEmptyOnesAndKeepsNamesAsWritten) {
  // The literal with the no-break space is split in two because a hex escape takes in the hex
  // digits that follow it, and the C of "Cmd" is one.
  const std::pair<const char*, shell::Result<std::string>> rows[] = {
      {"CmdOrCtrl + Alt + Space", "CmdOrCtrl+Alt+Space"},
      {"++Cmd++K++", "Cmd+K"},
      {"alt+CMD+k", "alt+CMD+k"},
      {"\xC2\xA0"
       "Cmd\xE3\x80\x80+\tKeyK\n",
       "Cmd+KeyK"},
      {"", shell::fail("hotkey is empty")},
      {" + + \t+", shell::fail("hotkey is empty")},
      {"\xE2\x80\x83+\xE2\x80\x83", shell::fail("hotkey is empty")},
      {"Cmd + Nope", shell::fail("invalid hotkey: unknown key name \"Nope\"")},
      {"Cmd+Alt", shell::fail("invalid hotkey: no main key in \"Cmd+Alt\"")},
  };
  for (const auto& [input, expected] : rows)
    EXPECT_EQ(hotkey::normalize_shortcut(input), expected) << input;
}

// shortcut_id does not normalise first, so the trailing plus in "Cmd+" is an error here, where
// normalize_shortcut would drop it.
TEST(Normalize, ShortcutIdReportsTheParserMessage) {
  // Needed for the last check: "CmdOrCtrl" and "Cmd" give equal identifiers only where CmdOrCtrl
  // means Command.
  ASSERT_TRUE(platform::select(platform::Kind::Sim));
  EXPECT_EQ(hotkey::shortcut_id("Cmd+"),
            shell::Result<uint32_t>(shell::fail("invalid hotkey: empty key name in \"Cmd+\"")));
  EXPECT_EQ(hotkey::shortcut_id("CmdOrCtrl+Alt+C"), hotkey::shortcut_id("Alt+Cmd+C"));
}

// ---------------------------------------------------------------- registrations

class Hotkeys : public ::testing::Test {
 protected:
  // The three role values and the simulated desktop outlive a single test, so each test starts by
  // putting them back: push-to-talk and command mode empty, copy-last at its default. Nothing is
  // registered yet; that takes install().
  void SetUp() override {
    ASSERT_TRUE(platform::select(platform::Kind::Sim));
    sim().reset();
    set_role(hotkey::active_ptt::ACTIVE_PTT(), "");
    set_role(hotkey::active_copy::ACTIVE_COPY(), hotkey::kDefaultCopyHotkey);
    set_role(hotkey::active_command::ACTIVE_COMMAND(), "");
    app = hotkey_test::make_app();
  }
  // Destroying the application also ends its registrations, so none reach the next test.
  void TearDown() override { app.reset(); }

  static platform::sim::SimHotkeys& sim() { return platform::sim::hotkeys(); }
  static void set_role(hotkey::Guarded<std::string>& role, const std::string& value) {
    // A role poisoned by an earlier test would refuse its lock, so the mark is cleared before the
    // value is written.
    role.clear_poison();
    **role.lock() = value;
  }
  static std::string role(hotkey::Guarded<std::string>& role) { return **role.lock(); }
  // Throws while the guard is held. Unwinding destroys the guard during an exception, which marks
  // the role as poisoned, and the mark stays after the exception is caught here.
  static void poison(hotkey::Guarded<std::string>& role) {
    try {
      auto guard = role.lock();
      throw std::runtime_error("failure while held");
    } catch (const std::runtime_error&) {
    }
  }

  // Kept out of SetUp because some tests must prepare the desktop first, for example let another
  // application hold a combination, and the handler test works without it.
  void install() { ASSERT_TRUE(hotkey::install(*app)); }
  shell::Result<json> call(const std::string& command, const std::string& shortcut) {
    return invoke(*app, command, json{{"shortcut", shortcut}});
  }
  shell::Result<json> call(const std::string& command) { return invoke(*app, command); }
  // The simulation's call log only grows during a test, so its size taken earlier marks where the
  // new calls begin.
  std::vector<std::string> calls_since(size_t mark) {
    auto calls = sim().calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end()};
  }

  std::unique_ptr<shell::App> app;
};

// What the default copy-last text "CmdOrCtrl+Alt+C" becomes on the simulated desktop.
const KeyCombo kCopy{kSuperAlt, "KeyC"};
const KeyCombo kSpace{kSuperAlt, "Space"};
const KeyCombo kCtrlShiftK{platform::kControl | platform::kShift, "KeyK"};

// Two full press and release cycles give two events per window: copy-last acts on the press and
// its release sends nothing. The payload is null, which is the word after the event name.
TEST_F(Hotkeys, InstallRegistersCopyLastAndItsPressReachesEveryWindowOnce) {
  install();
  EXPECT_EQ(sim().registered(), std::vector<KeyCombo>{kCopy});
  EXPECT_TRUE(sim().press(kCopy));
  EXPECT_TRUE(sim().release(kCopy));
  EXPECT_TRUE(sim().press(kCopy));
  EXPECT_TRUE(sim().release(kCopy));
  const std::vector<std::string> two{"talvo://copy-last null", "talvo://copy-last null"};
  EXPECT_EQ(hotkey_test::window_events(*app, "main"), two);
  EXPECT_EQ(hotkey_test::window_events(*app, "overlay"), two);
}

TEST_F(Hotkeys, PushToTalkPressAndReleaseReachTheWindowsAsCombo) {
  install();
  // The answer is the normalised text, not the input, so the caller learns the form that was
  // stored.
  EXPECT_EQ(call("register_ptt_hotkey", " CmdOrCtrl + Alt + Space "), json("CmdOrCtrl+Alt+Space"));
  EXPECT_TRUE(sim().press(kSpace));
  EXPECT_TRUE(sim().release(kSpace));
  const std::vector<std::string> expected{
      R"(talvo://hotkey {"state":"pressed","trigger":"combo"})",
      R"(talvo://hotkey {"state":"released","trigger":"combo"})"};
  EXPECT_EQ(hotkey_test::window_events(*app, "main"), expected);
  EXPECT_EQ(hotkey_test::window_events(*app, "overlay"), expected);
}

// When the new text has the identifier the role already holds, only the spelling is replaced.
// Registering it again would be refused as a duplicate, and releasing it first would leave a
// moment without a hot key.
TEST_F(Hotkeys, SameCombinationWrittenDifferentlyIsStoredWithoutPluginCalls) {
  install();
  for (const char* command : {"register_ptt_hotkey", "register_command_hotkey"}) {
    ASSERT_TRUE(call(command, command == std::string("register_ptt_hotkey") ? "CmdOrCtrl+Alt+Space"
                                                                            : "Ctrl+Shift+K"));
  }
  // Taken after the set-up, so equality further down means that the three respellings caused no
  // register or unregister call.
  auto calls = sim().calls();
  EXPECT_EQ(call("register_ptt_hotkey", "Alt + Cmd + Space"), json("Alt+Cmd+Space"));
  EXPECT_EQ(call("register_command_hotkey", "Shift+Control+KeyK"), json("Shift+Control+KeyK"));
  EXPECT_EQ(call("register_copy_hotkey", "Option+CmdOrCtrl+c"), json("Option+CmdOrCtrl+c"));
  EXPECT_EQ(sim().calls(), calls);
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "Alt+Cmd+Space");
  EXPECT_EQ(role(hotkey::active_command::ACTIVE_COMMAND()), "Shift+Control+KeyK");
  EXPECT_EQ(role(hotkey::active_copy::ACTIVE_COPY()), "Option+CmdOrCtrl+c");
}

// The order matters: if the new combination is refused, the old one has never been given up. The
// log uses the desktop's own names, so "Cmd+Alt+Space" shows as "Super+Alt+Space".
TEST_F(Hotkeys, ChangingARoleRegistersTheNewCombinationBeforeReleasingTheOld) {
  install();
  using Calls = std::vector<std::string>;
  ASSERT_TRUE(call("register_ptt_hotkey", "Cmd+Alt+Space"));
  auto mark = sim().calls().size();
  EXPECT_EQ(call("register_ptt_hotkey", "Ctrl+Shift+K"), json("Ctrl+Shift+K"));
  EXPECT_EQ(calls_since(mark),
            (Calls{"register Control+Shift+KeyK", "unregister Super+Alt+Space"}));
  // press answers false when nobody has registered the combination, which proves that the old one
  // is really gone.
  EXPECT_FALSE(sim().press(kSpace));
  EXPECT_TRUE(sim().press(kCtrlShiftK));

  mark = sim().calls().size();
  EXPECT_EQ(call("register_copy_hotkey", "Ctrl+Shift+J"), json("Ctrl+Shift+J"));
  // The combination released here is the one install() registered, so a start-up registration
  // belongs to its role like one made by a command.
  EXPECT_EQ(calls_since(mark), (Calls{"register Control+Shift+KeyJ", "unregister Super+Alt+KeyC"}));

  mark = sim().calls().size();
  EXPECT_EQ(call("register_command_hotkey", "F5"), json("F5"));
  EXPECT_EQ(call("register_command_hotkey", "F6"), json("F6"));
  // Three calls for two changes: the command role was empty before F5, so only the move to F6 has
  // something to release.
  EXPECT_EQ(calls_since(mark), (Calls{"register F5", "register F6", "unregister F5"}));
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "Ctrl+Shift+K");
  EXPECT_EQ(role(hotkey::active_copy::ACTIVE_COPY()), "Ctrl+Shift+J");
  EXPECT_EQ(role(hotkey::active_command::ACTIVE_COMMAND()), "F6");
}

TEST_F(Hotkeys, RefusedRegistrationLeavesThePreviousCombinationWorking) {
  install();
  ASSERT_TRUE(call("register_ptt_hotkey", "Cmd+Alt+Space"));
  // From here on the desktop refuses this combination, so each of the three commands fails in its
  // first step, before its old combination is touched.
  sim().hold_by_other_application(kCtrlShiftK);
  const std::pair<const char*, const char*> rows[] = {
      {"register_ptt_hotkey", "Ctrl+Shift+K"},
      {"register_copy_hotkey", "Ctrl+Shift+K"},
      {"register_command_hotkey", "Ctrl+Shift+K"},
  };
  for (const auto& [command, shortcut] : rows) {
    EXPECT_EQ(call(command, shortcut),
              shell::Result<json>(shell::fail(
                  "register hotkey: Control+Shift+KeyK is held by another application")))
        << command;
  }
  // The stored texts must not change either; a role naming a combination it does not own would
  // misroute later events.
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "Cmd+Alt+Space");
  EXPECT_EQ(role(hotkey::active_copy::ACTIVE_COPY()), "CmdOrCtrl+Alt+C");
  EXPECT_EQ(role(hotkey::active_command::ACTIVE_COMMAND()), "");
  // Created only now, so it sees just the two presses that follow.
  EventRecorder events(*app);
  EXPECT_TRUE(sim().press(kSpace));
  EXPECT_TRUE(sim().press(kCopy));
  EXPECT_EQ(events.take(), (std::vector<std::string>{"combo:pressed", "copy-last"}));
}

// If the old combination cannot be released, the new one is withdrawn and the role keeps its old
// value. Otherwise two combinations would work for one role and only one of them would be
// remembered.
TEST_F(Hotkeys, FailedReleaseOfThePreviousCombinationWithdrawsTheNewOne) {
  install();
  ASSERT_TRUE(call("register_ptt_hotkey", "Cmd+Alt+Space"));
  for (const char* command : {"register_ptt_hotkey", "register_copy_hotkey"}) {
    SCOPED_TRACE(command);
    // The failure hits one unregister call only: the release of the old combination fails, while
    // the withdrawal of the new one after it succeeds. It is therefore set again for each command.
    sim().fail_unregister("device busy");
    auto mark = sim().calls().size();
    EXPECT_EQ(call(command, "Ctrl+Shift+K"),
              shell::Result<json>(shell::fail("unregister previous hotkey: device busy")));
    EXPECT_EQ(calls_since(mark).size(),
              3u);  // register new, unregister old (fails), unregister new
    EXPECT_FALSE(sim().press(kCtrlShiftK));
    EXPECT_TRUE(sim().press(kSpace));
    EXPECT_TRUE(sim().press(kCopy));
  }
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "Cmd+Alt+Space");
  EXPECT_EQ(role(hotkey::active_copy::ACTIVE_COPY()), "CmdOrCtrl+Alt+C");
  // The role still owns its combination: a later change releases it normally.
  EXPECT_EQ(call("register_ptt_hotkey", "Ctrl+Shift+K"), json("Ctrl+Shift+K"));
  EXPECT_FALSE(sim().press(kSpace));
}

// An empty role has nothing to give back, so unregistering it answers null without calling the
// plug-in.
TEST_F(Hotkeys, UnregisteringAnEmptyRoleSucceedsAndTheNextRegistrationReleasesNothing) {
  install();
  auto mark = sim().calls().size();
  EXPECT_EQ(call("unregister_ptt_hotkey"), json(nullptr));
  EXPECT_EQ(call("unregister_command_hotkey"), json(nullptr));
  EXPECT_EQ(calls_since(mark), std::vector<std::string>{});
  EXPECT_EQ(call("register_ptt_hotkey", "F5"), json("F5"));
  // The mark is still the one from before the two unregister calls, so the whole stretch holds a
  // single registration.
  EXPECT_EQ(calls_since(mark), std::vector<std::string>{"register F5"});

  ASSERT_TRUE(call("register_command_hotkey", "F6"));
  EXPECT_EQ(call("unregister_ptt_hotkey"), json(nullptr));
  EXPECT_EQ(call("unregister_command_hotkey"), json(nullptr));
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "");
  EXPECT_EQ(role(hotkey::active_command::ACTIVE_COMMAND()), "");
  // Copy-last has no unregister call here and stays registered while the other two roles are
  // emptied.
  EXPECT_EQ(sim().registered(), std::vector<KeyCombo>{kCopy});
  // A failing release is ignored: the role is empty all the same.
  ASSERT_TRUE(call("register_ptt_hotkey", "F5"));
  sim().fail_unregister("device busy");
  EXPECT_EQ(call("unregister_ptt_hotkey"), json(nullptr));
  EXPECT_EQ(role(hotkey::active_ptt::ACTIVE_PTT()), "");
}

// Copy-last checks against push-to-talk; command mode checks against push-to-talk and copy-last.
// Identifiers are compared, not texts, so "Alt+CmdOrCtrl+Space" collides with the stored
// "Cmd+Alt+Space".
TEST_F(Hotkeys, ConflictChecksRunOneWayInTheirOrder) {
  install();
  ASSERT_TRUE(call("register_ptt_hotkey", "Cmd+Alt+Space"));
  // The Russian word in these messages means "taken"; the tests compare the text exactly.
  const shell::Result<json> taken_ptt = shell::fail("combo занят push-to-talk");
  const shell::Result<json> taken_copy = shell::fail("combo занят copy-last");
  EXPECT_EQ(call("register_copy_hotkey", "Alt+CmdOrCtrl+Space"), taken_ptt);
  // The same three keys in an order the parser refuses: the parse error is reported, so parsing
  // comes before the conflict check.
  EXPECT_EQ(
      call("register_command_hotkey", "Space+Cmd+Alt" /* invalid order */),
      shell::Result<json>(shell::fail("invalid hotkey: modifier \"Cmd\" after the main key")));
  EXPECT_EQ(call("register_command_hotkey", "Cmd + Alt + Space"), taken_ptt);
  EXPECT_EQ(call("register_command_hotkey", "CmdOrCtrl+Alt+C"), taken_copy);
  EXPECT_EQ(call("register_command_hotkey", "Option+Command+KeyC"), taken_copy);
  EXPECT_EQ(role(hotkey::active_copy::ACTIVE_COPY()), "CmdOrCtrl+Alt+C");
  EXPECT_EQ(role(hotkey::active_command::ACTIVE_COMMAND()), "");
  // Push-to-talk checks nothing itself; the plug-in refuses what another role holds.
  EXPECT_EQ(call("register_ptt_hotkey", "CmdOrCtrl+Alt+C"),
            shell::Result<json>(
                shell::fail("register hotkey: shortcut CmdOrCtrl+Alt+C is already registered")));
  // With push-to-talk released, copy-last may take its combination.
  ASSERT_EQ(call("unregister_ptt_hotkey"), json(nullptr));
  EXPECT_EQ(call("register_copy_hotkey", "Alt+CmdOrCtrl+Space"), json("Alt+CmdOrCtrl+Space"));
  // Copy-last has moved to the combination with Space and released its old one, so a single
  // registration is left.
  EXPECT_EQ(sim().registered(), std::vector<KeyCombo>{kSpace});
}

// Each bad input stops before the plug-in is called, with the same message from the three
// commands. "Pause" is a real key but not one the parser knows.
TEST_F(Hotkeys, InputErrorsChangeNothing) {
  install();
  const std::pair<const char*, const char*> rows[] = {
      {" + ", "hotkey is empty"},
      {"", "hotkey is empty"},
      {"Cmd+Alt", "invalid hotkey: no main key in \"Cmd+Alt\""},
      {"Cmd+Pause", "invalid hotkey: unknown key name \"Pause\""},
  };
  auto calls = sim().calls();
  for (const char* command :
       {"register_ptt_hotkey", "register_copy_hotkey", "register_command_hotkey"}) {
    for (const auto& [input, message] : rows) {
      EXPECT_EQ(call(command, input), shell::Result<json>(shell::fail(message)))
          << command << " " << input;
    }
  }
  EXPECT_EQ(sim().calls(), calls);
  // Only the refusal is checked here, not its text.
  EXPECT_FALSE(invoke(*app, "register_ptt_hotkey", json::object()));  // argument missing
}

// A role whose lock is poisoned refuses its own commands, but must not block the other roles:
// their conflict checks treat it as if it held nothing.
TEST_F(Hotkeys, PoisonedRoleLockRefusesItsCommandsAndSkipsOtherChecks) {
  install();
  ASSERT_TRUE(call("register_ptt_hotkey", "Cmd+Alt+Space"));
  // Only the stored text is affected. The plug-in still holds "Cmd+Alt+Space", which is why the
  // registration below is refused there instead of by the conflict check.
  poison(hotkey::active_ptt::ACTIVE_PTT());
  const shell::Result<json> poisoned = shell::fail("hotkey state poisoned");
  EXPECT_EQ(call("register_ptt_hotkey", "F5"), poisoned);
  EXPECT_EQ(call("unregister_ptt_hotkey"), poisoned);
  // The conflict check against push-to-talk is skipped.
  EXPECT_EQ(call("register_command_hotkey", "Cmd+Alt+Space"),
            shell::Result<json>(
                shell::fail("register hotkey: shortcut Cmd+Alt+Space is already registered")));
  // Copy-last also skips its check against push-to-talk and moves to F7, the combination pressed
  // at the end.
  EXPECT_EQ(call("register_copy_hotkey", "F7"), json("F7"));

  poison(hotkey::active_copy::ACTIVE_COPY());
  EXPECT_EQ(call("register_copy_hotkey", "F8"), poisoned);
  // A poisoned copy-last value matches nothing, so its combination now counts as push-to-talk.
  EventRecorder events(*app);
  // F7 is still registered, so the press reaches the handler. Copy-last cannot be read and command
  // mode is empty, so the event falls through to push-to-talk.
  EXPECT_TRUE(sim().press({0, "F7"}));
  EXPECT_EQ(events.take(), std::vector<std::string>{"combo:pressed"});
}

// The three stored role texts, the combination reported to the handler, and the events expected
// for press and release, written as EventRecorder notes them.
struct OrderRow {
  const char* name;
  const char* ptt;
  const char* copy;
  const char* command;
  const char* pressed;  // the reported shortcut
  std::vector<std::string> on_press;
  std::vector<std::string> on_release;
};

// The handler is called directly with role values set by hand. That allows cases the commands
// would refuse, such as F5 in two roles at once. A combination matching neither copy-last nor
// command mode counts as push-to-talk, even when that role is empty. A stored text that cannot be
// parsed, like "Cmd+Nope", matches nothing and causes no error.
TEST_F(Hotkeys, HandlerGivesEventsToCopyLastThenCommandModeThenPushToTalk) {
  const OrderRow rows[] = {
      {"copy-last", "", "CmdOrCtrl+Alt+C", "", "Cmd+Alt+C", {"copy-last"}, {}},
      {"copy-last before command",
       "",
       "CmdOrCtrl+Alt+C",
       "Alt+Cmd+C",
       "Cmd+Alt+C",
       {"copy-last"},
       {}},
      {"command before ptt",
       "F5",
       "CmdOrCtrl+Alt+C",
       "F5",
       "F5",
       {"command-combo:pressed"},
       {"command-combo:released"}},
      {"ptt", "F5", "CmdOrCtrl+Alt+C", "F6", "F5", {"combo:pressed"}, {"combo:released"}},
      {"unknown falls to ptt",
       "",
       "CmdOrCtrl+Alt+C",
       "",
       "F9",
       {"combo:pressed"},
       {"combo:released"}},
      {"unparsable command value",
       "",
       "CmdOrCtrl+Alt+C",
       "Cmd+Nope",
       "F9",
       {"combo:pressed"},
       {"combo:released"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    set_role(hotkey::active_ptt::ACTIVE_PTT(), r.ptt);
    set_role(hotkey::active_copy::ACTIVE_COPY(), r.copy);
    set_role(hotkey::active_command::ACTIVE_COMMAND(), r.command);
    // A new recorder per row; take() empties it, so press and release are compared separately.
    EventRecorder events(*app);
    auto shortcut = gs::parse(r.pressed);
    ASSERT_TRUE(shortcut);
    hotkey::handle_shortcut(*app, *shortcut, gs::ShortcutState::Pressed);
    EXPECT_EQ(events.take(), r.on_press);
    hotkey::handle_shortcut(*app, *shortcut, gs::ShortcutState::Released);
    // For copy-last the expected list is empty: the release is consumed and must not fall through
    // to push-to-talk.
    EXPECT_EQ(events.take(), r.on_release);
  }
}

// The same routing from a simulated key press to the window. The trigger name "command-combo" is
// what sets it apart from push-to-talk, as both use one event.
TEST_F(Hotkeys, CommandModeCombinationReachesTheWindowsAsCommandCombo) {
  install();
  ASSERT_EQ(call("register_command_hotkey", "CmdOrCtrl+Alt+K"), json("CmdOrCtrl+Alt+K"));
  EXPECT_TRUE(sim().press({kSuperAlt, "KeyK"}));
  EXPECT_TRUE(sim().release({kSuperAlt, "KeyK"}));
  EXPECT_EQ(hotkey_test::window_events(*app, "overlay"),
            (std::vector<std::string>{
                R"(talvo://hotkey {"state":"pressed","trigger":"command-combo"})",
                R"(talvo://hotkey {"state":"released","trigger":"command-combo"})"}));
}

// Each function writes a debug line, sends its event and turns an exception from a listener into
// an error line. Were the exception to escape, it would end this test at the first call.
TEST_F(Hotkeys, EmitFunctionsLogTheirLinesAndSwallowSendFailures) {
  shell::log::Config config;
  config.stdout_target = false;
  // The lines about the sending itself are at debug level and would be missing from the capture at
  // a higher one.
  config.global = shell::log::Level::debug;
  ASSERT_TRUE(shell::log::configure(config));
  hotkey_test::LogCapture log;
  // A throwing listener stands for a failed send, and its text "bus down" must appear at the end
  // of the error line.
  auto id =
      app->listen("talvo://hotkey", [](const json&) { throw std::runtime_error("bus down"); });
  auto id2 =
      app->listen("talvo://copy-last", [](const json&) { throw std::runtime_error("bus down"); });
  hotkey::emit_combo(*app, "pressed");
  hotkey::emit_command(*app, "released");
  hotkey::emit_copy(*app);
  app->unlisten(id);
  app->unlisten(id2);
  const std::string t = "[talvo_desktop_lib::hotkey] ";
  for (const auto& line :
       {"[debug] " + t + "hotkey: combo pressed", "[error] " + t + "hotkey emit failed: bus down",
        "[debug] " + t + "hotkey: command-combo released",
        "[error] " + t + "command hotkey emit failed: bus down",
        "[debug] " + t + "hotkey: copy-last", "[error] " + t + "copy-last emit failed: bus down"}) {
    // contains() compares only the end of a line, so whatever the logger puts before the level
    // does not matter.
    EXPECT_TRUE(log.contains(line)) << line;
  }
  (void)shell::log::configure({});
}

// A combination another application holds fails only its own registration: the plug-in is
// installed and every other combination works.
TEST_F(Hotkeys, ACopyLastCombinationHeldElsewhereFailsOnlyItself) {
  // Has to exist before install(), because the failed registration is reported only in the log
  // while installing itself succeeds.
  hotkey_test::LogCapture log;
  sim().hold_by_other_application(kCopy);
  install();
  EXPECT_NE(app->plugin<gs::GlobalShortcut>(), nullptr);
  EXPECT_TRUE(
      log.contains("[error] [shell::global_shortcut] register Super+Alt+KeyC: "
                   "Super+Alt+KeyC is held by another application"));
  EXPECT_EQ(call("register_ptt_hotkey", "F5"), json("F5"));
  EXPECT_EQ(call("register_command_hotkey", "CmdOrCtrl+Alt+K"), json("CmdOrCtrl+Alt+K"));
  // The start-up combination is asked for again, not taken as registered.
  EXPECT_EQ(call("register_copy_hotkey", "CmdOrCtrl+Alt+C"),
            shell::Result<json>(
                shell::fail("register hotkey: Super+Alt+KeyC is held by another application")));
  // Another copy-last combination has nothing to release.
  EXPECT_EQ(call("register_copy_hotkey", "CmdOrCtrl+Shift+C"), json("CmdOrCtrl+Shift+C"));
  // Once the other application lets go, the same request that failed above succeeds, so the
  // earlier refusal left nothing behind that blocks it.
  sim().release_by_other_application(kCopy);
  EXPECT_EQ(call("register_copy_hotkey", "CmdOrCtrl+Alt+C"), json("CmdOrCtrl+Alt+C"));
  EXPECT_TRUE(sim().press(kCopy));
}

TEST_F(Hotkeys, WithoutAnX11DisplayEachRegistrationAnswersTheReason) {
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may no longer be valid after the
  // environment changes.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  platform::select(platform::Kind::Native);
  // A second application, created after the switch, because the one from SetUp was made under the
  // simulation.
  auto other = hotkey_test::make_app();
  // Installing succeeds even without a display; the reason is given to whoever asks for a
  // registration.
  EXPECT_TRUE(hotkey::install(*other));
  EXPECT_EQ(invoke(*other, "register_ptt_hotkey", json{{"shortcut", "F5"}}),
            shell::Result<json>(shell::fail("register hotkey: global hot keys need an X11 "
                                            "display; DISPLAY is not set")));
  // Back to the simulation before TearDown and the next tests. DISPLAY is set again only if it
  // existed, so an unset variable does not turn into an empty one.
  platform::select(platform::Kind::Sim);
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(Hotkeys, PluginRegistrationsEndWithTheApplication) {
  install();
  ASSERT_TRUE(call("register_ptt_hotkey", "F5"));
  // Destroys the application early, and with it both the push-to-talk and the start-up
  // registration. call() must not be used after this, as it dereferences app; the reset in
  // TearDown then has nothing to do.
  app.reset();
  EXPECT_EQ(sim().registered(), std::vector<KeyCombo>{});
}

}  // namespace
