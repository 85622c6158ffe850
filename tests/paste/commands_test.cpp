// The insertion, clipboard and system commands through the dispatcher, on the simulated desktop.
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "config/context.h"
#include "platform/sim/opener.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "src/command_table.h"
#include "tests/paste/desktop_fixture.h"
#include "tests/support/test_app.h"

namespace talvo_test {
namespace {

using shell::json;

// Sends commands by name and JSON arguments through the real dispatcher and checks the JSON
// answers together with the state of the simulated desktop. call turns the asynchronous responder
// into a blocking result, so a test reads as a plain sequence. Restores may outlast the answer;
// the test that checks them runs them on threads owned by the fixture and joins these before
// looking at the clipboard. The platform choice and the opener are shared by the whole process, so
// tests put them back.
class Commands : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    app_ = testing_support::headless_app(config::generated_context());
    platform::sim::opener().reset();
  }
  void TearDown() override {
    // The pool is drained first because a command still at work could launch another restore after
    // the join. The base class may take the desktop down only when no restore thread is left to
    // use it.
    app_->pool().wait_idle();
    join_restores();
    platform::sim::opener().reset();
    DesktopTest::TearDown();
  }

  shell::Result<json> call(const std::string& command, json args = json::object()) {
    // The promise is shared with the responder, so it lives as long as either side needs it and
    // the lambda can be copied. The command must answer exactly once: a second set_value would
    // throw.
    auto answer = std::make_shared<std::promise<shell::Result<json>>>();
    auto future = answer->get_future();
    shell::Invoke invoke{
        "main", command, std::move(args),
        shell::Responder([answer](shell::Result<json> r) { answer->set_value(std::move(r)); })};
    EXPECT_TRUE(commands::dispatch(commands::table(), *app_, invoke));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return future.get();
  }

  // Restore jobs on real threads, as the application runs them.
  void use_restore_threads() {
    // The launcher can be called from a thread other than the test's, hence the lock around the
    // list. It captures the fixture, which must outlive its use.
    paste::set_restore_launcher([this](paste::RestoreJob job) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(job));
    });
  }
  // Clearing the list makes a repeated call harmless, as when a test has joined before TearDown
  // does; joining the same thread twice would throw. The lock is held while joining, so a restore
  // job must not launch another one.
  void join_restores() {
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::unique_ptr<shell::App> app_;
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

TEST_F(Commands, PasteTextLandsByBothModesAndTheClipboardComesBack) {
  use_restore_threads();
  for (const char* mode : {"unicode", "clipboard"}) {
    desk().reset();
    editor("note: ");
    desk().set_clipboard(text("before"));
    auto answer =
        call("paste_text",
             {{"text", "hello 😀"}, {"mode", mode}, {"frontmostPressed", "com.example.editor"}});
    ASSERT_TRUE(answer) << mode << ": " << answer.error();
    // The reason is written as an explicit null on success, not left out.
    EXPECT_EQ(answer->dump(), R"({"pasted":true,"fallback_reason":null})") << mode;
    // The answer arrives before the restore is done, so without this join the clipboard check
    // below would race with it.
    join_restores();
    EXPECT_EQ(desk().focused_text(), "note: hello 😀") << mode;
    EXPECT_EQ(desk().clipboard_content(), text("before")) << mode;
  }
}

TEST_F(Commands, ModeSelectsTyping) {
  struct Case {
    const char* name;
    json args;
    bool typed;
  };
  // Only the exact word "unicode" selects typing. Another case, a trailing blank, null or no mode
  // at all falls back to the clipboard without an error. The first key code tells them apart: 0
  // for typed text, 9 for the paste keystroke.
  const Case cases[] = {
      {"unicode", {{"text", "a"}, {"mode", "unicode"}}, true},
      {"capital U", {{"text", "a"}, {"mode", "Unicode"}}, false},
      {"with a blank", {{"text", "a"}, {"mode", "unicode "}}, false},
      {"clipboard", {{"text", "a"}, {"mode", "clipboard"}}, false},
      {"null", {{"text", "a"}, {"mode", nullptr}}, false},
      {"absent", {{"text", "a"}}, false},
  };
  for (const auto& c : cases) {
    desk().reset();
    editor();
    auto answer = call("paste_text", c.args);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    auto events = desk().posted();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events[0].key_code, c.typed ? 0 : 9) << c.name;
  }
}

TEST_F(Commands, PasteTextFailures) {
  editor();
  auto answer = call("paste_text", {{"mode", "unicode"}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(desk().posted().empty()) << "nothing runs without text";

  desk().set_clipboard_open_error("no pasteboard server");
  answer = call("paste_text", {{"text", "a"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "clipboard open: no pasteboard server");
  // The open error has to go, or the next call would fail before it reaches the restore launcher.
  desk().set_clipboard_open_error(std::nullopt);

  // No thread for the restore: the keystroke is out, the text stays, the command fails.
  paste::set_restore_launcher([](paste::RestoreJob) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  answer = call("paste_text", {{"text", "late"}});
  ASSERT_FALSE(answer);
  // Only the prefix is compared, because the rest is the system's own wording for the error.
  EXPECT_TRUE(answer.error().starts_with("paste join: ")) << answer.error();
  EXPECT_EQ(desk().clipboard_content(), text("late"));
}

TEST_F(Commands, CaptureSelection) {
  int64_t pid = front_app("com.example.editor");
  ElementSpec e = text_field("hello world");
  e.selection_start = 0;
  e.selection_length = 5;
  desk().focus(pid, e);
  desk().set_clipboard(text("before"));
  auto answer = call("capture_selection");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json("hello"));
  EXPECT_EQ(desk().clipboard_content(), text("before"));

  e.selection_length = 0;
  desk().focus(pid, e);
  // No selection is a successful null, which a caller can tell from the error string of a failed
  // capture.
  answer = call("capture_selection");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());

  desk().set_event_source_fails(true);
  answer = call("capture_selection");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "CGEventSource::new failed");
}

TEST_F(Commands, FrontmostApp) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle, app_name;
    const char* expected;
  };
  // One known part is enough for an object, with the missing part as an empty string. Null comes
  // only when both are missing or empty, so {"bundle_id":"","app_name":""} is never sent.
  const Case cases[] = {
      {"both", "com.example.editor", "Editor",
       R"({"bundle_id":"com.example.editor","app_name":"Editor"})"},
      {"no bundle identifier", std::nullopt, "Helper", R"({"bundle_id":"","app_name":"Helper"})"},
      {"no name", "com.example.daemon", std::nullopt,
       R"({"bundle_id":"com.example.daemon","app_name":""})"},
      {"neither", std::nullopt, std::nullopt, "null"},
      {"both empty", "", "", "null"},
  };
  for (const auto& c : cases) {
    desk().reset();
    front_app(c.bundle, c.app_name);
    auto answer = call("frontmost_app");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->dump(), c.expected) << c.name;
  }
  desk().clear_frontmost();
  EXPECT_EQ(call("frontmost_app")->dump(), "null");
}

TEST_F(Commands, ClipboardCommands) {
  desk().set_clipboard(text("before"));
  // Empty text is written like any other and clears out "before"; it is not treated as nothing to
  // do.
  auto answer = call("copy_last_to_clipboard", {{"text", ""}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(desk().clipboard_content(), text(""));

  // Line endings survive here, unlike in paste_text, which turns "\r\n" into "\n".
  ASSERT_TRUE(call("copy_last_to_clipboard", {{"text", "last\r\nresult"}}));
  EXPECT_EQ(*call("read_clipboard"), json("last\r\nresult")) << "copied as given";

  // An image is no text, so reading fails instead of answering with null or an empty string.
  desk().set_clipboard(platform::ClipboardImage{1, 1, {0, 0, 0, 0}});
  answer = call("read_clipboard");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("clipboard get: ")) << answer.error();

  desk().set_clipboard_write_error("pasteboard refused");
  answer = call("copy_last_to_clipboard", {{"text", "x"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "clipboard set: pasteboard refused");

  // The write error is still set, yet the open error is the one reported, because opening comes
  // first. read_clipboard is given a text argument too and ignores it.
  desk().set_clipboard_open_error("no pasteboard server");
  for (const char* command : {"read_clipboard", "copy_last_to_clipboard"}) {
    answer = call(command, {{"text", "x"}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "clipboard open: no pasteboard server") << command;
  }
}

TEST_F(Commands, TargetAndSystemInfo) {
  const std::string version = app_->context().package.version.to_string();
  // The simulated desktop answers macos and x86_64 whatever machine the test runs on.
  EXPECT_EQ(*call("target_os"), json("macos"));
  EXPECT_EQ(call("system_info")->dump(),
            R"({"os":"macos","arch":"x86_64","app_version":")" + version + "\"}");

  // A build run on this machine's own desktop names it honestly.
  ASSERT_TRUE(platform::select(platform::Kind::Native));
  EXPECT_EQ(*call("target_os"), json("linux"));
  auto info = *call("system_info");
  // The simulated platform is chosen again before the answer is checked; the values needed are
  // already held in info.
  platform::select(platform::Kind::Sim);
  EXPECT_EQ(info["os"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info["arch"], "x86_64");
#endif
  EXPECT_EQ(info["app_version"], version);
}

TEST_F(Commands, SystemSettingsOpeners) {
  const std::pair<const char*, const char*> openers[] = {
      {"open_microphone_settings",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"open_accessibility_settings",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"open_input_monitoring_settings",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
  };
  auto& tool = platform::sim::opener();
  for (auto [command, pane] : openers) {
    tool.reset();
    auto answer = call(command);
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
    // Comparing the whole list also proves that the pane was opened just once. It is checked
    // before the next calls, which use the same tool.
    EXPECT_EQ(tool.opened(), std::vector<std::string>{pane}) << command;

    tool.set_exit_status(1);  // a pane the system does not know
    EXPECT_TRUE(call(command)) << command << ": the exit status is not reported";

    // A tool that cannot be started is an error, in contrast to one that runs and exits with 1.
    tool.set_missing(true);
    answer = call(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "open System Settings: No such file or directory (os error 2)")
        << command;
  }
}

TEST_F(Commands, WithoutDesktopBackendsNothingIsPretended) {
  // This machine's desktop without a display: every command says so instead of succeeding.
  // (The set is made at its first use; no display, so nothing is typed into a real desktop.)
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(platform::select(platform::Kind::Native));
#ifdef TALVO_WITH_X11_DESKTOP
  const std::string no_clipboard =
      "clipboard open: the clipboard: needs an X11 desktop; DISPLAY is not set";
#else
  const std::string no_clipboard = "clipboard open: the clipboard is not available on this desktop";
#endif
  // The answers are collected first and checked only after the switch back to the simulation,
  // because a failing ASSERT returns at once and would leave the native platform selected for
  // later tests.
  auto typed = call("paste_text", {{"text", "a"}, {"mode", "unicode"}});
  auto pasted = call("paste_text", {{"text", "a"}});
  auto captured = call("capture_selection");
  auto read = call("read_clipboard");
  auto front = call("frontmost_app");
  platform::select(platform::Kind::Sim);
  // Typing fails with the clipboard error as well, so unicode mode also has to open the clipboard.
  for (auto* answer : {&typed, &pasted, &captured, &read}) {
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), no_clipboard);
  }
  // The frontmost application is the exception: it answers null, as when nothing is in front, and
  // not an error.
  ASSERT_TRUE(front);
  EXPECT_TRUE(front->is_null());
  EXPECT_TRUE(desk().posted().empty());
}

}  // namespace
}  // namespace talvo_test
