// The threads beside the event loop: the group stops and joins them, the exit-signal watcher
// ends with its application instead of outliving it, and the opener's reaper leaves no zombie.
#include "shell/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/opener.h"
#include "shell/clock.h"
#include "src/lib.h"
#include "tests/core/test_app.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopsAndJoinsEveryThreadThenRefusesNewOnes) {
  shell::ThreadGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start("waiter", [&](std::stop_token stop) {
      // Waits far longer than the test: only the stop ends it.
      if (!shell::steady_clock().wait_for(1h, stop)) ++ended;
    }));
  }
  ASSERT_TRUE(group.start("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 1000 && group.running() != 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.running(), 3u);  // the thrower ended, its exception logged
  group.stop_and_join();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.running(), 0u);
  auto late = group.start("late", [](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "late: the application is ending");
}

TEST(ExitSignals, TheWatcherEndsWithItsApplication) {
  {
    testing_support::TestApp first;
    ASSERT_TRUE(lib::watch_exit_signals(*first.app));
    EXPECT_EQ(first.app->threads().running(), 1u);
  }
  // The first application is gone and so is its watcher: the signal waits in the pipe for the
  // next watcher. (A watcher that outlived its application would take it and call exit on the
  // destroyed application.)
  ASSERT_EQ(std::raise(SIGTERM), 0);
  testing_support::TestApp second;
  ASSERT_TRUE(lib::watch_exit_signals(*second.app));
  std::jthread fallback([&](std::stop_token stop) {
    if (shell::steady_clock().wait_for(20s, stop)) second.app->exit(7);
  });
  EXPECT_EQ(second.app->run([](shell::App&, shell::RunEvent) {}), 0);
}

// The children of this process that have ended and not been reaped.
int zombie_children() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold blanks, so read after its closing bracket.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && state == "Z") ++count;
  }
  return count;
}

TEST(Opener, ToolsStartedWithoutWaitingAreReaped) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::run_program("true", "x", false));
  int left = -1;
  for (int i = 0; i < 500 && (left = zombie_children()) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0);
}

}  // namespace
