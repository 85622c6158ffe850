// Typing mode: cleaning, one Unicode key-down/key-up pair per character, the 4 ms pause, and
// the clipboard fall-backs.
#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

class Typing : public DesktopTest {};

TEST_F(Typing, CleansAndTypesOnePairPerCharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::u16string> typed;  // the Unicode string of each pair
    std::string field;
  };
  const Case cases[] = {
      {"plain", "hi", {u"h", u"i"}, "hi"},
      {"CR LF becomes LF", "a\r\nb", {u"a", u"\n", u"b"}, "a\nb"},
      {"tab and LF survive", "a\tb\nc", {u"a", u"\t", u"b", u"\n", u"c"}, "a\tb\nc"},
      {"bell, NEL, DEL and NUL vanish",
       std::string("x\a\u0085\x7f") + '\0' + "y",
       {u"x", u"y"},
       "xy"},
      {"Cyrillic is one unit each", "да", {u"д", u"а"}, "да"},
      {"emoji is one surrogate pair", "a😀", {u"a", u"\xD83D\xDE00"}, "a😀"},
      {"empty sends nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    desk().reset();
    editor();
    desk().set_clipboard(text("before"));
    auto t0 = desk().now();
    auto outcome = paste::paste_text(c.input, true, "com.other.app");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt})) << c.name;

    auto events = desk().posted();
    ASSERT_EQ(events.size(), c.typed.size() * 2) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].key_down, i % 2 == 0) << c.name << " event " << i;
      EXPECT_EQ(events[i].key_code, 0) << c.name;
      EXPECT_EQ(events[i].flags, 0u) << c.name;
      EXPECT_EQ(events[i].unicode, c.typed[i / 2]) << c.name << " event " << i;
    }
    EXPECT_EQ(desk().focused_text(), c.field) << c.name;
    EXPECT_EQ(desk().now() - t0, 4ms * c.typed.size()) << c.name;
    EXPECT_EQ(desk().clipboard_content(), text("before"))
        << c.name << ": typing leaves the clipboard alone";
    EXPECT_TRUE(desk().activations().empty())
        << c.name << ": typing ignores the pressed application";
  }
}

TEST_F(Typing, UnknownTargetIsTypedInto) {
  int64_t pid = front_app("com.example.browser");
  desk().focus(pid, text_field("", "AXWebArea"));
  auto outcome = paste::paste_text("ok", true, std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->pasted);
  EXPECT_EQ(desk().focused_text(), "ok");
}

TEST_F(Typing, FailuresLeaveTheWholeTextOnTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(DesktopTest&)> arrange;
    std::string reason;
    size_t events;  // posted before the failure
    std::string field;
  };
  const Case cases[] = {
      {"focused button", [](DesktopTest&) { desk().focus(*desk().frontmost(), button()); },
       "no focused text field", 0, ""},
      {"no Accessibility", [](DesktopTest&) { desk().set_trusted(false); }, "no focused text field",
       0, ""},
      {"no event source", [](DesktopTest&) { desk().set_event_source_fails(true); },
       "CGEventSource::new failed", 0, ""},
      {"third key-down", [](DesktopTest&) { desk().fail_key_event(true, 2); },
       "CGEvent unicode keydown failed", 4, "ab"},
      {"second key-up", [](DesktopTest&) { desk().fail_key_event(false, 1); },
       "CGEvent unicode keyup failed", 3, "ab"},
  };
  for (const auto& c : cases) {
    desk().reset();
    editor();
    desk().set_clipboard(text("before"));
    c.arrange(*this);
    auto outcome = paste::paste_text("abc\r\n", true, std::nullopt);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, (paste::PasteOutcome{false, c.reason})) << c.name;
    EXPECT_EQ(desk().posted().size(), c.events) << c.name;
    EXPECT_EQ(desk().focused_text(), c.field) << c.name << ": typed characters stay";
    EXPECT_EQ(desk().clipboard_content(), text("abc\n")) << c.name << ": the cleaned text";
  }
}

TEST_F(Typing, FailedFallbackCopyFailsTheCommand) {
  editor();
  desk().set_event_source_fails(true);
  desk().set_clipboard_write_error("pasteboard refused");
  auto outcome = paste::paste_text("abc", true, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard set: pasteboard refused");

  desk().set_clipboard_open_error("no pasteboard server");
  outcome = paste::paste_text("abc", true, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard open: no pasteboard server");
}

}  // namespace
}  // namespace talvo_test
