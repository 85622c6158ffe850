// The clipboard path: drift and re-activation, every outcome, the log lines.
#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

using paste::PasteOutcome;

// Runs clipboard pastes against a simulated editor and checks the outcome, the keystroke, the
// sleeps, the log and the restore bookkeeping. The path compares the application that was in front
// at the key press with the one in front now, tries to bring the first back if they differ, judges
// the focused element, sets the clipboard and then sends the paste keystroke or skips it. Two
// levels of result must be kept apart: a clipboard failure is an error of the call, while a
// skipped or uncertain paste is a successful call whose outcome has pasted set to false and a
// reason.
class ClipboardPaste : public DesktopTest {
 protected:
  // Expects one press followed by one release, both with the same flags. The unicode field must be
  // empty, since the text travels by the clipboard and not in the events. A failed ASSERT leaves
  // just this helper, and the calling test goes on.
  void expect_paste_keystroke(const char* name) {
    auto events = desk().posted();
    ASSERT_EQ(events.size(), 2u) << name;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(events[i].key_code, 9) << name;
      EXPECT_EQ(events[i].key_down, i == 0) << name;
      EXPECT_EQ(events[i].flags, 0x100000u) << name;
      EXPECT_TRUE(events[i].unicode.empty()) << name;
    }
  }
};

TEST_F(ClipboardPaste, DriftAndReactivation) {
  struct Case {
    const char* name;
    // Arranges the desktop; the editor "com.example.editor" holds a text field.
    std::function<void(int64_t editor_pid)> arrange;
    std::optional<std::string> pressed;
    std::string focus_line;
    bool activation_asked;
    std::vector<ms> sleeps;  // during the paste job
    std::optional<std::string> reactivated_line;
    PasteOutcome outcome;
  };
  // Drift is unknown when either side is missing; an empty pressed bundle is still a value and so
  // counts as drifted. Activation is asked for only when the pressed application is running and
  // not in front. The 80 ms sleep and the reactivated line follow only if the activation is
  // accepted; after a refusal the paste goes to whatever is in front.
  const Case cases[] = {
      {"stable",
       [](int64_t) {},
       "com.example.editor",
       "paste: focus_target pressed=com.example.editor at_paste=com.example.editor drift=stable "
       "preflight=editable",
       false,
       {},
       std::nullopt,
       {true, std::nullopt}},
      {"drifted and brought back",
       [](int64_t) {
         // The first preflight sees the chat's button and would skip the paste. The second one,
         // made after the editor is back in front, decides the outcome.
         int64_t chat = desk().launch({.bundle_id = "com.example.chat", .name = "Chat"});
         desk().focus(chat, button());
         desk().bring_to_front(chat);
       },
       "com.example.editor",
       "paste: focus_target pressed=com.example.editor at_paste=com.example.chat drift=drifted "
       "preflight=no focused text field",
       true,
       {80ms},
       "paste: reactivated target=com.example.editor preflight_after=editable",
       {true, std::nullopt}},
      {"pressed application no longer running",
       [](int64_t) { desk().quit(desk().launch({.bundle_id = "com.example.gone"})); },
       "com.example.gone",
       "paste: focus_target pressed=com.example.gone at_paste=com.example.editor drift=drifted "
       "preflight=editable",
       false,
       {},
       std::nullopt,
       {true, std::nullopt}},
      {"activation answers no",
       [](int64_t) {
         // This application runs but is never brought to the front, so the editor keeps the focus
         // and receives the text.
         int64_t stubborn =
             desk().launch({.bundle_id = "com.example.stubborn", .answers_activation = false});
         desk().focus(stubborn, text_field());
       },
       "com.example.stubborn",
       "paste: focus_target pressed=com.example.stubborn at_paste=com.example.editor drift=drifted "
       "preflight=editable",
       true,
       {},
       std::nullopt,
       {true, std::nullopt}},
      {"no pressed application",
       [](int64_t) {},
       std::nullopt,
       "paste: focus_target pressed=<none> at_paste=com.example.editor drift=unknown "
       "preflight=editable",
       false,
       {},
       std::nullopt,
       {true, std::nullopt}},
      {"empty pressed bundle",
       [](int64_t) {},
       "",
       "paste: focus_target pressed= at_paste=com.example.editor drift=drifted preflight=editable",
       false,
       {},
       std::nullopt,
       {true, std::nullopt}},
      {"no frontmost application",
       [](int64_t) { desk().clear_frontmost(); },
       "com.example.editor",
       "paste: focus_target pressed=com.example.editor at_paste=<none> drift=unknown preflight=no "
       "focused ui element",
       false,
       {},
       std::nullopt,
       {false, "paste target uncertain"}},
  };
  for (const auto& c : cases) {
    desk().reset();
    sink_->lines();
    int64_t editor_pid = editor("x ");
    desk().set_clipboard(text("before"));
    c.arrange(editor_pid);
    // Log lines and sleeps pile up over the cases, so the counts are taken after arranging and
    // only what the paste itself adds is compared.
    size_t lines_before = lines("talvo_desktop_lib::paste").size();
    size_t sleeps_before = clock_->sleeps().size();

    auto outcome = paste::paste_clipboard("hello", c.pressed);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    // A keystroke is expected even with no frontmost application, where the outcome is only "paste
    // target uncertain".
    expect_paste_keystroke(c.name);
    EXPECT_EQ(desk().activations().empty(), !c.activation_asked) << c.name;
    for (auto [pid, options] : desk().activations()) EXPECT_EQ(options, 1u) << c.name;
    auto sleeps = clock_->sleeps();
    EXPECT_EQ(std::vector<ms>(sleeps.begin() + long(sleeps_before), sleeps.end()), c.sleeps)
        << c.name;

    auto logged = lines("talvo_desktop_lib::paste");
    logged.erase(logged.begin(), logged.begin() + long(lines_before));
    std::vector<std::string> expected{c.focus_line};
    if (c.reactivated_line) expected.push_back(*c.reactivated_line);
    // The timings stay 0 in the reactivation case too, so its 80 ms sleep is not part of
    // preflight_ms.
    expected.push_back("paste: clipboard done; preflight_ms=0 set_ms=0 cmdv_ms=0");
    EXPECT_EQ(logged, expected) << c.name;
    if (c.outcome.pasted) {
      EXPECT_EQ(desk().focused_text(), "x hello") << c.name;
    }
  }
}

TEST_F(ClipboardPaste, Outcomes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    PasteOutcome outcome;
    bool keystroke;
    bool restore;
  };
  // Builds an arranger that looks up the frontmost process when it runs, not when the table is
  // built, because each case starts its own editor after the reset.
  auto focus = [](ElementSpec e) { return [e] { desk().focus(*desk().frontmost(), e); }; };
  ElementSpec web_area = text_field("", "AXWebArea");
  // Three groups: a definite no sends nothing, an uncertain target gets the keystroke but is
  // reported as not pasted, and a failed shortcut gives its error as the reason. A restore is
  // scheduled exactly when the keystroke went out; otherwise the text stays on the clipboard for a
  // paste by hand.
  const Case cases[] = {
      {"editable", [] {}, {true, std::nullopt}, true, true},
      {"no focused text field", focus(button()), {false, "no focused text field"}, false, false},
      {"no Accessibility",
       [] { desk().set_trusted(false); },
       {false, "no focused text field"},
       false,
       false},
      {"unknown target", focus(web_area), {false, "paste target uncertain"}, true, true},
      {"no focused element",
       [] { desk().focus_nothing(*desk().frontmost()); },
       {false, "paste target uncertain"},
       true,
       true},
      {"no event source",
       [] { desk().set_event_source_fails(true); },
       {false, "paste shortcut failed: CGEventSource::new failed"},
       false,
       false},
      {"key-down not created",
       [] { desk().fail_key_event(true, 0); },
       {false, "paste shortcut failed: CGEvent keydown failed"},
       false,
       false},
      {"key-up not created",
       [] { desk().fail_key_event(false, 0); },
       {false, "paste shortcut failed: CGEvent keyup failed"},
       false,
       false},
  };
  for (const auto& c : cases) {
    desk().reset();
    editor();
    desk().set_clipboard(text("before"));
    c.arrange();
    // Both counters run on from case to case, so the checks below use differences.
    uint64_t generation = paste::PASTE_GENERATION.load();
    size_t jobs = restore_count();

    auto outcome = paste::paste_text("one\r\ntwo", false, "com.example.editor");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    // This holds for a sent paste as well, since its restore has been scheduled but has not yet
    // run. The "\r\n" of the input has become "\n".
    EXPECT_EQ(desk().clipboard_content(), text("one\ntwo"))
        << c.name << ": the cleaned text waits there";
    auto events = desk().posted();
    // Only a complete pair ending in a release counts as sent.
    bool sent = events.size() == 2 && !events[1].key_down;
    EXPECT_EQ(sent, c.keystroke) << c.name;
    EXPECT_EQ(restore_count() - jobs, c.restore ? 1u : 0u) << c.name;
    EXPECT_EQ(paste::PASTE_GENERATION.load() - generation, c.restore ? 1u : 0u) << c.name;
  }
}

TEST_F(ClipboardPaste, SkippedLine) {
  int64_t pid = editor();
  desk().focus(pid, button());
  ASSERT_TRUE(paste::paste_clipboard("hi", std::nullopt));
  auto logged = lines("talvo_desktop_lib::paste");
  ASSERT_FALSE(logged.empty());
  // The skip is decided after the clipboard is set, which is why set_ms is present and cmdv_ms is
  // not.
  EXPECT_EQ(logged.back(),
            "paste: clipboard skipped; preflight_ms=0 set_ms=0 reason=no focused text field");
}

TEST_F(ClipboardPaste, ClipboardFailuresFailTheCommand) {
  editor();
  desk().set_clipboard(text("before"));
  desk().set_clipboard_open_error("no pasteboard server");
  auto outcome = paste::paste_clipboard("hi", std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard open: no pasteboard server");

  desk().set_clipboard_open_error(std::nullopt);
  // Opening works again, so this attempt gets as far as the write. In both attempts the clipboard
  // never received the text, and a keystroke would have pasted the old content.
  desk().set_clipboard_write_error("pasteboard refused");
  outcome = paste::paste_clipboard("hi", std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard set: pasteboard refused");
  EXPECT_TRUE(desk().posted().empty());
  EXPECT_EQ(restore_count(), 0u);
}

}  // namespace
}  // namespace talvo_test
