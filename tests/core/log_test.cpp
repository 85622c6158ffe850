/*
 * Checks how logger configuration decides which lines reach the log file and the terminal. Each
 * test configures logging for the whole process, and the next configure call replaces those
 * settings, so a test must configure before it logs or asks for a level. The two output tests
 * write lines through differently named loggers, flush, then read the real file back and look for
 * each line's text. The last test asks for the level of a name directly and writes no file.
 */
#include "shell/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/log_targets.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file can't be opened, so checks that a line is present then fail,
// while checks that a line is absent would pass.
std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The missing lines mean something only beside the present ones: the info line from shell::sql
// proves that its logger reaches the file, so the absent debug line was dropped by level.
TEST(Logging, NativeDebugReachesTheFileLibraryDebugDoesNot) {
  auto dir = fs::path(testing::TempDir()) / "talvo-log-test" / "missing" / "logs";
  // Two parents up from logs is talvo-log-test, so the whole tree goes and configure has to create
  // both missing levels itself.
  fs::remove_all(dir.parent_path().parent_path());
  // A logger made before configuration is reconfigured too.
  auto early = core_log::module("early");
  auto file =
      shell::log::configure({.stdout_target = false,
                             .file_dir = dir,
                             .file_name = "Talvo",
                             .global = shell::log::Level::info,
                             .overrides = {{"talvo_desktop_lib", shell::log::Level::debug}}});
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(*file, dir / "Talvo.log");

  core_log::module("audio")->debug("native debug line");
  core_log::lib()->debug("lib debug line");
  early->debug("early debug line");
  shell::log::get("shell::sql")->debug("library debug line");
  shell::log::get("shell::sql")->info("library info line");
  // Shares the leading characters of talvo_desktop_lib but has no module boundary after them, so
  // the debug override must not apply and the global info level drops the line.
  shell::log::get("talvo_desktop_libx")->debug("lookalike target line");
  // Lines may still sit in a buffer, so flush before the file is read.
  shell::log::flush();

  auto text = read_all(dir / "Talvo.log");
  EXPECT_NE(text.find("[talvo_desktop_lib::audio] native debug line"), std::string::npos);
  EXPECT_NE(text.find("lib debug line"), std::string::npos);
  EXPECT_NE(text.find("early debug line"), std::string::npos);
  EXPECT_NE(text.find("library info line"), std::string::npos);
  EXPECT_EQ(text.find("library debug line"), std::string::npos);
  EXPECT_EQ(text.find("lookalike target line"), std::string::npos);
}

// The terminal shows info and above by default; the file keeps the core's debug lines (the sound
// libraries' probing among them).
TEST(Logging, TheTerminalsFloorLeavesTheFileWhole) {
  auto dir = fs::path(testing::TempDir()) / "talvo-log-test-terminal";
  fs::remove_all(dir);
  // The same two lines are logged under both floors; only the terminal's share may differ between
  // the rounds.
  for (auto floor : {shell::log::Level::info, shell::log::Level::trace}) {
    // Capture starts before configure, so whatever the terminal target prints in this round is
    // collected.
    testing::internal::CaptureStdout();
    auto file =
        shell::log::configure({.stdout_target = true,
                               .stdout_level = floor,
                               .file_dir = dir,
                               .file_name = floor == shell::log::Level::info ? "quiet" : "verbose",
                               .global = shell::log::Level::info,
                               .overrides = {{"talvo_desktop_lib", shell::log::Level::debug}}});
    ASSERT_TRUE(file.has_value()) << file.error();
    core_log::module("audio")->debug("ALSA probing line");
    core_log::module("audio")->info("recording started line");
    shell::log::flush();
    std::string terminal = testing::internal::GetCapturedStdout();
    // Each round has its own file name, quiet or verbose, so lines from the first round can't
    // satisfy the checks of the second.
    auto text = read_all(*file);
    EXPECT_NE(text.find("ALSA probing line"), std::string::npos);
    EXPECT_NE(text.find("recording started line"), std::string::npos);
    EXPECT_NE(terminal.find("recording started line"), std::string::npos);
    // Both sides must agree: with the info floor the debug line is absent and the floor isn't
    // trace, false on both sides; with the trace floor both are true.
    EXPECT_EQ(terminal.find("ALSA probing line") != std::string::npos,
              floor == shell::log::Level::trace)
        << terminal;
  }
  (void)shell::log::configure({.stdout_target = false});
}

// The tray name matches both overrides and gets warn from the longer one, while audio matches only
// the shorter and gets debug. talvo_desktop_library goes on without a "::" and shell::app matches
// neither, so both fall back to the global info.
TEST(Logging, LevelForTakesTheLongestPrefixAtAModuleBoundary) {
  (void)shell::log::configure(
      {.stdout_target = false,
       .global = shell::log::Level::info,
       .overrides = {{"talvo_desktop_lib", shell::log::Level::debug},
                     {"talvo_desktop_lib::tray", shell::log::Level::warn}}});
  EXPECT_EQ(shell::log::level_for("talvo_desktop_lib"), shell::log::Level::debug);
  EXPECT_EQ(shell::log::level_for("talvo_desktop_lib::audio"), shell::log::Level::debug);
  EXPECT_EQ(shell::log::level_for("talvo_desktop_lib::tray"), shell::log::Level::warn);
  EXPECT_EQ(shell::log::level_for("talvo_desktop_library"), shell::log::Level::info);
  EXPECT_EQ(shell::log::level_for("shell::app"), shell::log::Level::info);
}

}  // namespace
