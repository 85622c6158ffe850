/*
 * Checks the application from its command line to its exit, without a real display. Options are
 * parsed from an argument array, an application is built from them on a headless window host, and
 * run drives it until a callback asks it to exit; the tests then inspect the state, the window
 * records and the log. The fixture points the user directories at temporary folders first, because
 * building and running use them. The remaining tests need no running application: they check
 * option parsing, the answers that end the program early, and startup failures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/headless.h"
#include "shell/log.h"
#include "src/audio.h"
#include "src/commands/norik.h"
#include "src/lib.h"
#include "src/sidecar.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Gives each case private home, config, data, state and cache folders through the environment,
// which must be set before lib::build is called.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
  }
  // Keeps later tests in this process from inheriting paths into folders that are removed with the
  // fixture.
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      unsetenv(v);
  }
  // One folder per case: cases may run in parallel, each with its own database. The cache
  // holds the single-instance socket, whose path must stay short.
  testing_support::TempDir root_dir_{"startup"}, cache_dir_{"c"};
  // Initialised from root_dir_, so it has to stay declared after it; cache_ depends on cache_dir_
  // in the same way.
  fs::path root_ = root_dir_.path;
  fs::path cache_ = cache_dir_.path;
};

// Covers three stages in turn: what build has registered, what exists when the Ready event
// arrives, and what the windows look like after run returns.
TEST_F(Startup, RegistersPluginsAndStateInOrderThenWindowsBeforeTheHook) {
  char arg0[] = "talvo";
  char arg1[] = "--headless";
  char* argv[] = {arg0, arg1};
  auto options = lib::parse_options(argv);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->headless);

  auto host = std::make_unique<shell::HeadlessWindowHost>();
  // Ownership of the host moves into build, so this plain pointer is kept to inspect the windows
  // later; it is usable only while the built application lives.
  auto* headless = host.get();
  auto built = lib::build(*options, std::move(host));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = **built;

  EXPECT_EQ(app.plugin_names(), (std::vector<std::string>{"single-instance", "log", "sql", "http",
                                                          "deep-link", "updater", "autostart"}));
  EXPECT_NE(app.try_state<sidecar::BackendState>(), nullptr);
  EXPECT_NE(app.try_state<audio::AudioRecorder>(), nullptr);
  EXPECT_NE(app.try_state<commands::NorikAuthCancel>(), nullptr);
  EXPECT_FALSE(app.state<commands::NorikAuthCancel>().cancelled.load());
  EXPECT_EQ(app.state<sidecar::BackendState>().snapshot().port, 0);

  // Added after build, so it sees only what is logged from here to the end of run.
  auto sink = std::make_shared<testing_support::LineSink>();
  shell::log::add_sink(sink);
  std::vector<std::string> at_ready;
  // The labels are collected inside the Ready callback, which shows that both windows were created
  // before the hook was called. The exit code given there, 0, is what run returns.
  int code = app.run([&](shell::App& a, shell::RunEvent e) {
    if (e == shell::RunEvent::Ready) {
      for (const auto& w : a.windows()) at_ready.push_back(w->label());
      a.exit(0);
    }
  });
  shell::log::remove_sink(sink);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(at_ready, (std::vector<std::string>{"main", "overlay"}));
  EXPECT_FALSE(sink->contains("overlay window missing at setup"));

  auto windows = headless->windows();
  ASSERT_EQ(windows.size(), 2u);
  auto main = windows[0]->record();
  auto overlay = windows[1]->record();
  // The main window has to be both shown and focused, while the overlay exists but starts hidden
  // and without focus.
  EXPECT_TRUE(main.visible && main.focused);
  EXPECT_EQ(main.size, (shell::LogicalSize{480, 740}));
  EXPECT_FALSE(overlay.visible || overlay.focused);
  EXPECT_EQ(overlay.route, "/overlay");

  // The log file exists in the log directory, created on the way.
  EXPECT_TRUE(fs::exists(root_ / "state/app.talvo.desktop/logs/Talvo.log"));
}

// The two windows react differently to the same close request: main stays registered, hidden and
// undestroyed, so it can be shown again, while the overlay can no longer be looked up.
TEST_F(Startup, ClosingMainHidesItAndClosingTheOverlayForgetsIt) {
  auto options = lib::Options{.headless = true};
  auto host = std::make_unique<shell::HeadlessWindowHost>();
  auto* headless = host.get();
  auto built = lib::build(options, std::move(host));
  ASSERT_TRUE(built.has_value());
  auto& app = **built;
  app.run([&](shell::App& a, shell::RunEvent e) {
    // Other events pass through this callback too; the close requests must be made once, when the
    // windows exist.
    if (e != shell::RunEvent::Ready) return;
    auto windows = headless->windows();
    windows[0]->request_close();
    EXPECT_TRUE(a.window("main").has_value());
    EXPECT_FALSE(windows[0]->record().visible);
    EXPECT_FALSE(windows[0]->record().destroyed);
    windows[1]->request_close();
    EXPECT_FALSE(a.window("overlay").has_value());
    a.exit(0);
  });
}

// These flags make run print its answer and return 0 instead of starting the application.
TEST(Options, HelpAndVersionAnswerAndExit) {
  for (const char* flag : {"--help", "-h", "--version"}) {
    char a0[] = "talvo";
    std::string a1 = flag;
    // The argument array needs writable char pointers, so the flag is copied into a string that
    // outlives the call.
    char* argv[] = {a0, a1.data()};
    testing::internal::CaptureStdout();
    const int code = lib::run(argv);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << flag;
    if (a1 == "--version")
      EXPECT_EQ(out, "Talvo 1.0.2\n");
    else
      EXPECT_TRUE(out.starts_with("Usage: talvo") && out.find("--version") != std::string::npos)
          << out;
  }
}

// EXPECT_EXIT runs the statement in a child process and matches the text against its standard
// error. An exception thrown while the context is made must end the process with code 101 and
// carry its message after the fixed wording.
TEST(ContextDeathTest, AFailingContextPrintsItsCause) {
  EXPECT_EXIT(lib::build_context_on_thread(
                  []() -> shell::Context { throw std::runtime_error("bad version x.y"); }),
              testing::ExitedWithCode(101),
              "the generated application context failed during its creation: bad version x.y");
}

// The arguments are kept whole, program name and recognised options included, so the link in the
// middle is still there for later use.
TEST(Options, KeepsEveryArgumentAndRecognisesTheTestOptions) {
  char a0[] = "talvo", a1[] = "talvo://auth/complete", a2[] = "--sim";
  char* argv[] = {a0, a1, a2};
  auto o = lib::parse_options(argv);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->sim);
  EXPECT_FALSE(o->headless);
  EXPECT_EQ(o->args, (std::vector<std::string>{"talvo", "talvo://auth/complete", "--sim"}));
}

// Either source is enough. The variable counts only when it holds something that means yes: "1"
// turns verbose on, while "0" and an empty value leave it off just like an unset one.
TEST(Options, VerboseByTheOptionOrTheEnvironment) {
  struct Case {
    const char* env;  // TALVO_VERBOSE, or null for unset
    bool option;
    bool verbose;
  };
  for (const Case& c : {Case{nullptr, false, false}, Case{nullptr, true, true},
                        Case{"1", false, true}, Case{"0", false, false}, Case{"", false, false}}) {
    // A null pointer stands for unset, which is a different case from the empty string and needs
    // unsetenv, also to clear the value of the round before.
    if (c.env)
      setenv("TALVO_VERBOSE", c.env, 1);
    else
      unsetenv("TALVO_VERBOSE");
    char a0[] = "talvo", a1[] = "--verbose";
    char* argv[] = {a0, a1};
    // Both arguments are always in the array; a span of length 1 hides --verbose from the parser.
    auto o = lib::parse_options(std::span<char* const>(argv, c.option ? 2 : 1));
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->verbose, c.verbose) << (c.env ? c.env : "unset") << " " << c.option;
  }
  // Leaves the environment clear for the tests that follow.
  unsetenv("TALVO_VERBOSE");
}

// Parsing only stores the path and succeeds; the file is first needed in build, which returns an
// error naming the path instead of an application.
TEST(Options, AnUnreadableUpdateSettingsFileStopsTheStart) {
  char a0[] = "talvo", a1[] = "--headless", a2[] = "--update-settings",
       a3[] = "/nonexistent/update.json";
  char* argv[] = {a0, a1, a2, a3};
  auto o = lib::parse_options(argv);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->update_settings, "/nonexistent/update.json");
  auto built = lib::build(*o, std::make_unique<shell::HeadlessWindowHost>());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "update settings /nonexistent/update.json: cannot read the file");
}

}  // namespace
