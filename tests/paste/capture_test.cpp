// Selection capture through a synthetic Command+C and the sentinel.
#include "src/selection.h"
#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

// Selects text in a simulated editor, runs selection::capture_selection and checks the answer, the
// clipboard left behind, the key events and the time spent. The call under test writes the
// sentinel to the clipboard, posts a copy keystroke, waits 150 ms of simulated time, reads the
// clipboard and puts earlier text back. A clipboard that still holds the sentinel means that
// nothing was copied. Within a test, desk().reset() comes first and faults are arranged after it,
// because a reset takes earlier arrangements away.
class Capture : public DesktopTest {
 protected:
  // A frontmost editor holding "hello world" with "world" selected; it copies after `delay`.
  int64_t selecting_editor(ms delay = 0ms, std::string value = "hello world", size_t start = 6,
                           size_t length = 5) {
    int64_t pid = front_app("com.example.editor", "Editor", {.copy_delay = delay});
    ElementSpec e = text_field(std::move(value));
    e.selection_start = start;
    e.selection_length = length;
    desk().focus(pid, e);
    return pid;
  }
};

TEST_F(Capture, Cases) {
  const std::string sentinel(selection::kCaptureSentinel);
  platform::ClipboardImage image{1, 1, {1, 2, 3, 4}};
  struct Case {
    const char* name;
    ms copy_delay;
    std::string value;
    size_t selection_length;
    ClipboardContent before;
    std::optional<std::string> answer;
    ClipboardContent after;
  };
  // An empty answer is a success without a selection, not an error. The deadline includes 150 ms
  // itself, so a copy at 150 counts and one at 151 does not. Only text is put back: an earlier
  // image or an empty clipboard ends as empty text. A selection equal to the sentinel cannot be
  // told from no copy at all, so it gives no answer.
  const Case cases[] = {
      {"selection", 0ms, "hello world", 5, text("before"), "world", text("before")},
      {"nothing selected", 0ms, "hello world", 0, text("before"), std::nullopt, text("before")},
      {"copies at exactly 150 ms", 150ms, "hello world", 5, text("before"), "world",
       text("before")},
      {"copies after 150 ms", 151ms, "hello world", 5, text("before"), std::nullopt,
       text("before")},
      {"image before", 0ms, "hello world", 5, image, "world", text("")},
      {"nothing before", 0ms, "hello world", 5, std::monostate{}, "world", text("")},
      {"the sentinel itself selected", 0ms, "a" + sentinel, 24, text("before"), std::nullopt,
       text("before")},
  };
  ASSERT_EQ(sentinel.size(), 24u);
  for (const auto& c : cases) {
    desk().reset();
    // The selection is the tail of the value: 11 - 5 = 6 selects "world", and length 0 puts the
    // start at 11, behind the last character.
    selecting_editor(c.copy_delay, c.value, c.value.size() - c.selection_length,
                     c.selection_length);
    desk().set_clipboard(c.before);
    auto t0 = desk().now();
    auto captured = selection::capture_selection();
    ASSERT_TRUE(captured) << c.name << ": " << captured.error();
    EXPECT_EQ(*captured, c.answer) << c.name;
    EXPECT_EQ(desk().clipboard_content(), c.after) << c.name;
    // The wait is fixed, not cut short by an early copy: an editor that copies at once still costs
    // the full 150 ms.
    EXPECT_EQ(desk().now() - t0, 150ms) << c.name;
    auto events = desk().posted();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_TRUE(events[0].key_down && !events[1].key_down) << c.name;
    for (auto& e : events) {
      EXPECT_EQ(e.key_code, 8) << c.name;
      EXPECT_EQ(e.flags, 0x100000u) << c.name;
    }
    EXPECT_EQ(desk().clipboard_writes().front(), text(sentinel)) << c.name;
  }
}

TEST_F(Capture, LateCopyReplacesTheRestoredClipboard) {
  // The capture gives up at 150 ms and restores "before"; the copy lands 50 ms later, at 200, and
  // overwrites the restored text.
  selecting_editor(200ms);
  desk().set_clipboard(text("before"));
  auto captured = selection::capture_selection();
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, std::nullopt);
  EXPECT_EQ(desk().clipboard_content(), text("before"));
  desk().advance(50ms);
  EXPECT_EQ(desk().clipboard_content(), text("world"));
}

TEST_F(Capture, Failures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    ClipboardContent after;
  };
  const Case cases[] = {
      {"no event source", [] { desk().set_event_source_fails(true); }, "CGEventSource::new failed",
       text("before")},
      {"key-down", [] { desk().fail_key_event(true, 0); }, "CGEvent keydown failed",
       text("before")},
      {"key-up", [] { desk().fail_key_event(false, 0); }, "CGEvent keyup failed", text("before")},
      {"clipboard open", [] { desk().set_clipboard_open_error("no pasteboard server"); },
       "clipboard open: no pasteboard server", text("before")},
      {"sentinel write", [] { desk().set_clipboard_write_error("pasteboard refused"); },
       "clipboard sentinel: pasteboard refused", text("before")},
  };
  for (const auto& c : cases) {
    desk().reset();
    selecting_editor();
    desk().set_clipboard(text("before"));
    c.arrange();
    auto captured = selection::capture_selection();
    ASSERT_FALSE(captured) << c.name;
    EXPECT_EQ(captured.error(), c.error) << c.name;
    EXPECT_EQ(desk().clipboard_content(), c.after) << c.name;
  }
}

TEST_F(Capture, FailedPutBackIsLoggedAndTheAnswerStands) {
  for (ClipboardContent before : {text("before"), ClipboardContent(std::monostate{})}) {
    desk().reset();
    selecting_editor();
    desk().set_clipboard(before);
    // At 100 ms the sentinel is written and the copy is made, so the error hits just the put-back
    // at 150 ms. Earlier text leads to the restore message, an empty clipboard to the clear
    // message.
    desk().at(100ms, [] { desk().set_clipboard_write_error("pasteboard refused"); });
    auto captured = selection::capture_selection();
    ASSERT_TRUE(captured);
    EXPECT_EQ(*captured, "world");
  }
  EXPECT_EQ(lines("talvo_desktop_lib::selection"),
            (std::vector<std::string>{"selection: clipboard restore failed: pasteboard refused",
                                      "selection: clipboard clear failed: pasteboard refused"}));
}

}  // namespace
}  // namespace talvo_test
