/*
 * Checks that launches sharing a private folder settle on one primary, which listens on a Unix
 * socket there, while later ones hand it their arguments and working directory. Messages are
 * gathered in an Inbox, and a test waits for the expected count before it looks at them. Some
 * tests open the socket themselves to play a client with a bad message, a silent client or an
 * instance that died. Others cover how the socket and its folder are named and which folders are
 * refused.
 */
#include "shell/plugins/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using shell::plugins::SingleInstance;

namespace {

// Each test gets a folder of its own, so they can all use the name app_si.sock without meeting.
class PrivateDir : public ::testing::Test {
 protected:
  testing_support::TempDir tmp_{"si-test"};  // made owner-only, as mkdtemp does
  // Has to stay below tmp_: members are initialised in declaration order, and this one reads its
  // path.
  fs::path dir_ = tmp_.path;
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  // The callback keeps a pointer to this Inbox, so declare the Inbox before the instances that use
  // it; it is then destroyed after them.
  SingleInstance::Receiver receiver() {
    return [this](const auto& args, const auto& cwd) {
      std::lock_guard lock(m);
      got.emplace_back(args, cwd);
      cv.notify_all();
    };
  }
  // Counts every message since the Inbox was made, not since the last call, and gives up after
  // five seconds.
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

// Dots and hyphens both become underscores before "_si.sock" is added.
TEST(SingleInstanceName, IsDerivedFromTheIdentifier) {
  EXPECT_EQ(shell::plugins::single_instance_socket_name("app.talvo.desktop"),
            "app_talvo_desktop_si.sock");
  EXPECT_EQ(shell::plugins::single_instance_socket_name("a-b.c"), "a_b_c_si.sock");
}

TEST_F(PrivateDir, FoldersThatAreNotPrivateAreRefused) {
  EXPECT_TRUE(shell::plugins::check_private_dir(dir_));
  fs::path open = dir_ / "open";
  // The umask can take bits away from mkdir's mode, so the chmod that follows makes it exactly
  // 0755, open to group and others.
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ::chmod(open.c_str(), 0755);
  EXPECT_FALSE(shell::plugins::check_private_dir(open));
  fs::path link = dir_ / "link";
  fs::create_directory_symlink(dir_, link);
  // The link's target passes the check by itself, as shown above, so it is the link that is
  // refused.
  EXPECT_FALSE(shell::plugins::check_private_dir(link));
  EXPECT_FALSE(shell::plugins::check_private_dir(dir_ / "missing"));
  SingleInstance si;
  EXPECT_FALSE(si.start(open, "x.sock", {}, "/", nullptr));
}

// Sets an environment variable for one scope (unset when value is null).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(const char* n, const char* value) : name(n) {
    // Copied into a string at once, because changing the variable may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(n)) saved = old;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  // An empty optional means the variable did not exist, so it is removed again and not left as an
  // empty string.
  ~ScopedEnv() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST_F(PrivateDir, FallbackFolderWithoutRuntimeDirIsTheUsersOwn) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.c_str());
    auto with_runtime = shell::plugins::single_instance_dir("test.talvo-si");
    ASSERT_TRUE(with_runtime) << with_runtime.error();
    EXPECT_EQ(*with_runtime, dir_ / "test_talvo_si");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv home("HOME", (dir_ / "home").c_str());
  // Another user's folder (or a symlink) waiting under the old /tmp name changes nothing.
  fs::path squatted = fs::path("/tmp") / ("test_talvo_si-" + std::to_string(geteuid()));
  std::error_code ec;
  // If the name is already taken, ec is set and the test goes on with what is there; only a link
  // made here is removed afterwards.
  fs::create_directory_symlink("/", squatted, ec);
  auto without = shell::plugins::single_instance_dir("test.talvo-si");
  if (!ec) fs::remove(squatted);
  ASSERT_TRUE(without) << without.error();
  // With both XDG variables unset the path comes from HOME. The "home" folder did not exist
  // before, so the call has to create the whole chain.
  EXPECT_EQ(*without, dir_ / "home/.cache/test_talvo_si");
  EXPECT_TRUE(shell::plugins::check_private_dir(*without));
  // A folder someone else made in our place is still refused.
  fs::permissions(*without, fs::perms::all);
  EXPECT_FALSE(shell::plugins::single_instance_dir("test.talvo-si"));
}

TEST_F(PrivateDir, MessagesNestedTooDeeplyAreRefusedAndTheListenerGoesOn) {
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.start(dir_, "app_si.sock", {"talvo"}, "/", inbox.receiver()));
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir_ / "app_si.sock").string();
    // The extra byte copies the terminating NUL. The whole path must fit sun_path, 108 bytes on
    // Linux, so the temporary folder's path has to stay short.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Brackets balance and the line ends properly, so the JSON is well formed; a parser that
    // recurses per level would need 100,000 stack frames for it.
    std::string line =
        R"({"cwd":"/","args":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}\n";
    // MSG_NOSIGNAL turns a connection closed early into a failed send, where SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // no acknowledgement: refused
    ::close(fd);
  }
  SingleInstance second;
  ASSERT_TRUE(second.start(dir_, "app_si.sock", {"talvo", "again"}, "/", nullptr));
  ASSERT_TRUE(inbox.wait_for(1));
  // Being first in the Inbox also proves that the nested message never reached the receiver.
  EXPECT_EQ(inbox.got[0].first, (std::vector<std::string>{"talvo", "again"}));
}

TEST_F(PrivateDir, SecondLaunchHandsItsArgumentsToTheFirst) {
  Inbox inbox;
  SingleInstance first;
  auto a = first.start(dir_, "app_si.sock", {"talvo"}, "/", inbox.receiver());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, SingleInstance::Outcome::Primary);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "app_si.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SingleInstance second;
  // The non-ASCII argument checks that UTF-8 text arrives unchanged.
  auto b = second.start(dir_, "app_si.sock", {"/usr/bin/talvo", "talvo://auth/complete", "ünï"},
                        "/home/x", inbox.receiver());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].first,
            (std::vector<std::string>{"/usr/bin/talvo", "talvo://auth/complete", "ünï"}));
  EXPECT_EQ(inbox.got[0].second, "/home/x");
  first.stop();
  EXPECT_FALSE(fs::exists(dir_ / "app_si.sock"));
}

TEST_F(PrivateDir, StaleSocketOfAKilledInstanceIsRecovered) {
  // A bound socket whose owner is gone: connecting is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = (dir_ / "app_si.sock").string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  // bind() creates the socket file and close() does not remove it, so the path stays with nobody
  // listening.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  SingleInstance si;
  auto r = si.start(dir_, "app_si.sock", {}, "/", nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, SingleInstance::Outcome::Primary);
}

TEST_F(PrivateDir, AFileInPlaceOfTheSocketIsAnError) {
  { std::ofstream(dir_ / "app_si.sock") << "x"; }
  SingleInstance si;
  // Unlike the dead socket above, a regular file is not taken over.
  EXPECT_FALSE(si.start(dir_, "app_si.sock", {}, "/", nullptr));
}

// Connections that other clients hold open, saying nothing, never hold up a later launch: its
// arguments reach the instance at once, with none, some or more idle connections than the bound.
TEST_F(PrivateDir, IdleConnectionsDoNotDelayAHandOver) {
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.start(dir_, "app_si.sock", {"talvo"}, "/", inbox.receiver()));
  const std::string p = (dir_ / "app_si.sock").string();
  // The Inbox is never emptied, so round three, with 32 idle connections, waits for three messages
  // in total.
  size_t rounds = 0;
  for (size_t held : {0, 8, 32}) {
    ++rounds;
    std::vector<int> idle;
    for (size_t i = 0; i < held; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them accepted
    const auto start = std::chrono::steady_clock::now();
    SingleInstance later;
    auto r = later.start(dir_, "app_si.sock", {"talvo", "talvo://x/" + std::to_string(held)}, "/",
                         nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, SingleInstance::Outcome::HandedOver);
    // Well inside the 5 s an idle connection may wait, which a one-at-a-time listener spends
    // on each of them first.
    ASSERT_TRUE(inbox.wait_for(rounds)) << held << " idle connections held";
    // The time is only printed; the limit that can fail the test is the five seconds in
    // wait_for().
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("hand-over with %zu idle connections held: %.1f ms\n", held, ms);
    EXPECT_EQ(inbox.got.back().first.back(), "talvo://x/" + std::to_string(held));
    // Closed every round, so the next one holds only its own number of idle connections.
    for (int fd : idle) ::close(fd);
  }
}

TEST_F(PrivateDir, SimultaneousLaunchesLeaveExactlyOneInstance) {
  constexpr int kLaunches = 8;
  Inbox inbox;
  std::vector<std::unique_ptr<SingleInstance>> instances;
  // The instances live outside the threads so that the primary is still listening when the slowest
  // launch arrives. If it ended with its thread, a later launch could become primary too.
  for (int i = 0; i < kLaunches; ++i) instances.push_back(std::make_unique<SingleInstance>());
  std::atomic<int> primary{0}, handed{0}, failed{0};
  // Holds the threads back until all are created, so that their start() calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = instances[i]->start(dir_, "app_si.sock", {"talvo", std::to_string(i)}, "/",
                                   inbox.receiver());
      if (!r)
        ++failed;
      else if (*r == SingleInstance::Outcome::Primary)
        ++primary;
      else
        ++handed;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(handed, kLaunches - 1);
  // Of eight launches one is primary, so seven messages must arrive. Their order depends on the
  // race, so only the count is checked.
  EXPECT_TRUE(inbox.wait_for(kLaunches - 1));
}

}  // namespace
