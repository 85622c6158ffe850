// The restore after a clipboard paste: the wait for the text to land, the generation, the
// focus and content checks, and what is written back.
#include <condition_variable>
#include <mutex>

#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

// Pastes on the simulated desktop, then runs the kept restore jobs by hand and compares how long
// they wait with what the clipboard holds afterwards. The fixture's launcher stores the jobs
// instead of starting threads, and its clock turns a wait into an advance of the desktop's
// timeline, so durations come out exact. Tests that loop over cases reset the desktop and clear
// the stored jobs together. The last test leaves this scheme for the module's own threads and a
// clock whose stoppable waits end by their stop.
class Restore : public DesktopTest {
 protected:
  // Pastes "dictated" into the editor and runs its restore job; answers how long after the
  // keystroke the restore thread ended.
  ms paste_and_restore() {
    auto outcome = paste::paste_clipboard("dictated", "com.example.editor");
    EXPECT_TRUE(outcome);
    auto keystroke = desk().now();
    EXPECT_EQ(restore_count(), 1u);
    // The count check above does not end the function. With no job stored the index wraps round,
    // and the bounds-checked at() in run_restore throws instead of reading past the vector.
    run_restore(restore_count() - 1);
    return std::chrono::duration_cast<ms>(desk().now() - keystroke);
  }
};

TEST_F(Restore, Cases) {
  platform::ClipboardImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    ClipboardContent before;
    std::function<void(int64_t editor)>
        arrange;  // before the paste; delays count from the keystroke
    ClipboardContent after;
    // 120 ms means the first look was enough; 1520 ms means the wait ran to its end, 120 + 35 *
    // 40.
    ms ended;
  };
  const Case cases[] = {
      {"text shows at once", text("before"), [](int64_t) {}, text("before"), 120ms},
      {"text shows at 200 ms", text("before"),
       [](int64_t pid) {
         desk().quit(pid);
         // The looks at 120 and 160 ms find the field still empty; the one at 120 + 2 * 40 = 200
         // ms finds the text, hence the expected 200 ms.
         int64_t slow = desk().launch({.bundle_id = "com.example.editor", .paste_delay = 200ms});
         desk().focus(slow, text_field());
         desk().bring_to_front(slow);
       },
       text("before"), 200ms},
      {"value unreadable: restored at the deadline", text("before"),
       [](int64_t pid) {
         ElementSpec e = text_field();
         e.value_readable = false;
         desk().focus(pid, e);
       },
       text("before"), 1520ms},
      {"value over 511 bytes", text("before"),
       [](int64_t pid) { desk().focus(pid, text_field(std::string(600, 'a'))); }, text("before"),
       1520ms},
      {"user copies meanwhile", text("before"),
       [](int64_t pid) {
         ElementSpec e = text_field();
         e.value_readable = false;
         desk().focus(pid, e);
         // 500 ms falls inside the 1520 ms wait, so the job wakes to a clipboard that is no longer
         // the paste's and must leave it alone.
         desk().at(500ms, [] { desk().set_clipboard(text("user's own")); });
       },
       text("user's own"), 1520ms},
      {"secure field: what it reads back is not looked at, the whole wait runs", text("before"),
       [](int64_t pid) {
         ElementSpec e = text_field();
         e.subrole = "AXSecureTextField";
         desk().focus(pid, e);
       },
       text("before"), 1520ms},
      {"focus moves to a button", text("before"),
       [](int64_t pid) { desk().at(50ms, [pid] { desk().focus(pid, button()); }); },
       text("dictated"), 1520ms},
      {"uncertain target stays uncertain", text("before"),
       [](int64_t pid) { desk().focus(pid, text_field("", "AXWebArea")); }, text("dictated"),
       120ms},
      {"image restored", image, [](int64_t) {}, image, 120ms},
      {"text and image restored together", platform::ClipboardTextAndImage{"cells", image},
       [](int64_t) {}, platform::ClipboardTextAndImage{"cells", image}, 120ms},
      {"nothing saved", std::monostate{}, [](int64_t) {}, text("dictated"), 120ms},
  };
  for (const auto& c : cases) {
    desk().reset();
    // paste_and_restore expects exactly one stored job, so the previous case's job has to go.
    restores_.clear();
    int64_t pid = editor();
    desk().set_clipboard(c.before);
    // Runs after editor() so that a case can replace the focused field or quit the application
    // before the paste looks at it.
    c.arrange(pid);
    EXPECT_EQ(paste_and_restore(), c.ended) << c.name;
    EXPECT_EQ(desk().clipboard_content(), c.after) << c.name;
  }
}

TEST_F(Restore, SettleWaitPollsEvery40ms) {
  int64_t pid = editor();
  ElementSpec e = text_field();
  // With an unreadable value the wait cannot end early, so the full list of sleeps shows.
  e.value_readable = false;
  desk().focus(pid, e);
  paste::wait_for_paste_settle("never seen");
  std::vector<ms> expected{120ms};
  for (int i = 0; i < 35; ++i) expected.push_back(40ms);  // 120 + 35 * 40 = 1520 >= 120 + 1380
  EXPECT_EQ(clock_->sleeps(), expected);
}

TEST_F(Restore, OnlyTheLatestPasteRestores) {
  editor();
  desk().set_clipboard(text("before"));
  ASSERT_TRUE(paste::paste_clipboard("one", std::nullopt));
  // The first job has not run, so this paste finds "one" on the clipboard and saves that, not
  // "before".
  ASSERT_TRUE(paste::paste_clipboard("two", std::nullopt));
  ASSERT_EQ(restore_count(), 2u);
  // The older job runs after the newer paste; if it still restored, the clipboard would read
  // "before" here.
  run_restore(0);
  EXPECT_EQ(desk().clipboard_content(), text("two")) << "the first paste's thread does nothing";
  run_restore(1);
  EXPECT_EQ(desk().clipboard_content(), text("one")) << "the second restores what it saved";
}

TEST_F(Restore, FailedWritesAreLogged) {
  platform::ClipboardImage image{1, 1, {9, 9, 9, 9}};
  for (ClipboardContent before : {text("before"), ClipboardContent(image)}) {
    desk().reset();
    restores_.clear();
    editor();
    desk().set_clipboard(before);
    ASSERT_TRUE(paste::paste_clipboard("dictated", std::nullopt));
    // Set after the paste, because the paste writes the clipboard itself and would fail on the
    // same error.
    desk().set_clipboard_write_error("pasteboard refused");
    run_restore(0);
  }
  std::vector<std::string> warnings;
  // The sink is not emptied between the two turns, so both warnings are collected here, text first
  // and image second.
  for (auto& line : sink_->lines()) {
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"paste: clipboard restore failed: pasteboard refused",
                                      "paste: image restore failed: pasteboard refused"}));
}

// Waits that end only by their stop (plain sleeps pass at once).
class StopOnlyClock final : public shell::Clock {
 public:
  time_point now() override { return time_point{} + desk().now(); }
  bool wait_for(std::chrono::nanoseconds, const std::stop_token& stop) override {
    // A token that cannot be stopped marks a plain sleep. Blocking on it would hang the test, so
    // it returns at once and leaves the timeline where it is.
    if (!stop.stop_possible()) return true;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a stop request is what ends this wait; one made before the
    // call ends it immediately. The local mutex is there because the condition variable needs a
    // lock.
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
};

TEST_F(Restore, StoppingTheRestoresEndsAWaitingOneWithoutRestoring) {
  shell::set_clock(std::make_shared<StopOnlyClock>());
  paste::set_restore_launcher(nullptr);  // the module's own threads, as the application runs them
  editor();
  desk().set_clipboard(text("before"));
  ASSERT_TRUE(paste::paste_clipboard("dictated", std::nullopt));
  // The restore thread waits for its paste to land until the application's exit stops it.
  paste::stop_restores();
  // "before" was saved but not written back: a stopped wait skips the restore.
  EXPECT_EQ(desk().clipboard_content(), text("dictated"));
  // Later pastes start restore threads again.
  ASSERT_TRUE(paste::paste_clipboard("again", std::nullopt));
  paste::stop_restores();
  EXPECT_EQ(desk().clipboard_content(), text("again"));
}

}  // namespace
}  // namespace talvo_test
