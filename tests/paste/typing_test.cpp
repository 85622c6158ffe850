// Typing mode: cleaning, one Unicode key-down/key-up pair per character, the 4 ms pause, the
// clipboard fall-backs, and Esc stopping a typing.
#include "platform/sim/event_tap.h"
#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

// Types text through paste_text and checks the posted key events, the field, the elapsed time and
// the clipboard. A typing that completes leaves the clipboard as it was. One that fails or is
// stopped puts the whole cleaned text there and still returns an outcome, with pasted false and a
// reason; the call returns an error when that copy fails as well. Pauses advance the desktop's
// timeline, so they can be measured exactly, and the Esc test uses its own clock to press the key
// from inside a pause.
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
    // The true argument selects typing. The application named here is not the frontmost one, so an
    // attempt to activate it would show up in activations().
    auto outcome = paste::paste_text(c.input, true, "com.other.app");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt})) << c.name;

    auto events = desk().posted();
    // Ends the test on a mismatch, because the loop below indexes c.typed by i / 2 and would run
    // past its end with surplus events.
    ASSERT_EQ(events.size(), c.typed.size() * 2) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      // Even positions are key-downs and odd ones key-ups; events 2 and 3, for example, both carry
      // the second character.
      EXPECT_EQ(events[i].key_down, i % 2 == 0) << c.name << " event " << i;
      EXPECT_EQ(events[i].key_code, 0) << c.name;
      EXPECT_EQ(events[i].flags, 0u) << c.name;
      EXPECT_EQ(events[i].unicode, c.typed[i / 2]) << c.name << " event " << i;
    }
    EXPECT_EQ(desk().focused_text(), c.field) << c.name;
    // The pause follows the last character too: "a\r\nb" is typed as three characters and takes 3
    // * 4 = 12 ms, while empty input takes none.
    EXPECT_EQ(desk().now() - t0, 4ms * c.typed.size()) << c.name;
    EXPECT_EQ(desk().clipboard_content(), text("before"))
        << c.name << ": typing leaves the clipboard alone";
    EXPECT_TRUE(desk().activations().empty())
        << c.name << ": typing ignores the pressed application";
  }
}

TEST_F(Typing, UnknownTargetIsTypedInto) {
  int64_t pid = front_app("com.example.browser");
  // The web area role is the uncertain target of the restore tests; typing goes ahead there and
  // reports success.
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
    // Failure positions count from 0. Failing key-down 2 leaves two complete pairs, 4 events.
    // Failing key-up 1 leaves down, up, down, 3 events, and "b" is in the field already because
    // the character arrives with its key-down.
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
    // Comes after editor() and the clipboard setup, so that a case can spoil a desktop that would
    // otherwise accept the typing.
    c.arrange(*this);
    auto outcome = paste::paste_text("abc\r\n", true, std::nullopt);
    // A fallback to the clipboard is not an error of the call; the failure is told in the outcome
    // below.
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, (paste::PasteOutcome{false, c.reason})) << c.name;
    EXPECT_EQ(desk().posted().size(), c.events) << c.name;
    EXPECT_EQ(desk().focused_text(), c.field) << c.name << ": typed characters stay";
    EXPECT_EQ(desk().clipboard_content(), text("abc\n")) << c.name << ": the cleaned text";
  }
}

// The desktop's timeline as the clock, with the user pressing Esc during the pause after the
// `after`-th character (once the typing's tap listens, when one is to listen).
class EscapeDuringTyping final : public shell::Clock {
 public:
  EscapeDuringTyping(int after, bool tapped) : after_(after), tapped_(tapped) {}
  time_point now() override { return time_point{} + 1h + desk().now(); }
  bool wait_for(std::chrono::nanoseconds duration, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    desk().advance(duration);
    // Typing pauses once after a character, so this count equals the characters typed so far. The
    // comparison is for equality, so Esc is pressed a single time.
    if (++pauses_ == after_) {
      auto& taps = platform::sim::event_taps();
      if (tapped_) {
        // An Esc sent before the tap runs would be missed. This wait is in real time, bounded at
        // five seconds, and does not move the desktop's timeline.
        EXPECT_TRUE(taps.wait_for_running_taps(1, std::chrono::seconds(5)));
      }
      taps.key_down(platform::keycode::kEscape);
      taps.key_up(platform::keycode::kEscape);
    }
    // Answers true even after the Esc, as for a pause that ran its length; the typing has to
    // notice the stop itself before the fourth character.
    return true;
  }

 private:
  int after_;
  bool tapped_;
  int pauses_ = 0;
};

TEST_F(Typing, EscStopsATypingAndLeavesTheWholeTextOnTheClipboard) {
  struct Case {
    const char* name;
    bool input_monitoring;  // without it no tap watches the keys
    // Drives three expectations: whether the outcome says pasted, its reason, and whether the
    // clipboard holds the typed text or still "before".
    std::optional<std::string> reason;
    std::string field;
  };
  const Case cases[] = {
      {"Esc after the third character", true, "typing stopped", "abc"},
      {"no tap: typed to the end", false, std::nullopt, "abcdef"},
  };
  for (const auto& c : cases) {
    desk().reset();
    editor();
    desk().set_clipboard(text("before"));
    platform::sim::event_taps().set_input_monitoring(c.input_monitoring);
    // A new clock for each case, since the count of pauses lives in it.
    shell::set_clock(std::make_shared<EscapeDuringTyping>(3, c.input_monitoring));
    auto outcome = paste::paste_text("abcdef", true, std::nullopt);
    // The clock and the input monitoring are put back before the ASSERT below, which returns from
    // the test when it fails and would skip them.
    shell::set_clock(clock_);
    platform::sim::event_taps().set_input_monitoring(true);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, (paste::PasteOutcome{!c.reason, c.reason})) << c.name;
    EXPECT_EQ(desk().focused_text(), c.field) << c.name << ": typed characters stay";
    EXPECT_EQ(desk().clipboard_content(), text(c.reason ? "abcdef" : "before")) << c.name;
  }
  // Checked once for both cases, so it also shows that the run without a tap logged nothing for
  // this target.
  EXPECT_EQ(lines("talvo_desktop_lib::paste"),
            std::vector<std::string>{"paste: typing stopped by Esc after 3 characters"});
}

TEST_F(Typing, FailedFallbackCopyFailsTheCommand) {
  editor();
  // Without an event source the typing falls back to copying, and the write error then makes that
  // copy fail too.
  desk().set_event_source_fails(true);
  desk().set_clipboard_write_error("pasteboard refused");
  auto outcome = paste::paste_text("abc", true, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard set: pasteboard refused");

  // The write error is still set, but opening the clipboard comes before writing it, so the open
  // error is the one reported.
  desk().set_clipboard_open_error("no pasteboard server");
  outcome = paste::paste_text("abc", true, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "clipboard open: no pasteboard server");
}

}  // namespace
}  // namespace talvo_test
