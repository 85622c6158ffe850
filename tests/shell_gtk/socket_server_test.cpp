// The owner-only Unix-socket server shared by the single-instance plug-in and the control
// channel: connections end and are joined, a failing accept backs off.
#include "shell/socket_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::UnixSocketServer;

namespace {

class SocketServer : public ::testing::Test {
 protected:
  // Starts a server that answers each line with "echo <line>".
  std::unique_ptr<UnixSocketServer> start_echo(UnixSocketServer::Options options = {
                                                   .name = "test"}) {
    auto server =
        UnixSocketServer::start(dir_ / "s.sock", std::move(options), [](shell::Peer& peer) {
          while (auto line = peer.read_line(1 << 20)) {
            if (line->empty() || !shell::write_all(peer.fd(), "echo " + *line + "\n")) return;
          }
        });
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }
  int connect_client() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir_ / "s.sock").string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  std::string ask(int fd, const std::string& line) {
    if (!shell::write_all(fd, line + "\n")) return "<write failed>";
    auto reply = shell::read_line(fd, 1 << 20);
    return reply ? *reply : "<no reply>";
  }
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
  static size_t open_descriptors() {
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }
  testing_support::TempDir tmp_{"sock-test"};
  fs::path dir_ = tmp_.path;
};

TEST_F(SocketServer, ConnectionsAreClosedAndJoinedWhenTheyEnd) {
  auto server = start_echo();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "s.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const size_t before = open_descriptors();
  for (int i = 0; i < 300; ++i) {
    int fd = connect_client();
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(ask(fd, "n" + std::to_string(i)), "echo n" + std::to_string(i));
    ::close(fd);
  }
  // Every ended connection gives its descriptor and thread back.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 1; }))
      << open_descriptors() << " descriptors open, " << before << " before";

  // A connection still open when the server stops is ended, and its thread joined.
  int open = connect_client();
  ASSERT_EQ(ask(open, "x"), "echo x");
  server->stop();
  char c;
  EXPECT_EQ(::recv(open, &c, 1, 0), 0);
  ::close(open);
  EXPECT_FALSE(fs::exists(dir_ / "s.sock"));
}

// Idle clients never keep a new one out: past the bound, the connection that has waited longest
// for its client is ended to make room, and one that waits past the idle deadline is ended too.
TEST_F(SocketServer, IdleConnectionsMakeRoomForNewOnes) {
  auto server = start_echo({.name = "test", .max_connections = 3, .idle_timeout = 60s});
  ASSERT_TRUE(server);
  const int oldest = connect_client();
  ASSERT_EQ(ask(oldest, "a"), "echo a");  // now waiting for its next line
  std::this_thread::sleep_for(20ms);
  const int second = connect_client(), third = connect_client();
  ASSERT_EQ(ask(second, "b"), "echo b");
  ASSERT_EQ(ask(third, "c"), "echo c");
  const int fourth = connect_client();
  EXPECT_EQ(ask(fourth, "d"), "echo d");
  char c;
  EXPECT_EQ(::recv(oldest, &c, 1, 0), 0);  // ended
  EXPECT_EQ(ask(second, "b2"), "echo b2");
  for (int fd : {oldest, second, third, fourth}) ::close(fd);

  auto quick = UnixSocketServer::start(dir_ / "q.sock", {.name = "quick", .idle_timeout = 100ms},
                                       [](shell::Peer& peer) {
                                         while (peer.read_line(1 << 20)) {
                                         }
                                       });
  ASSERT_TRUE(quick) << quick.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = (dir_ / "q.sock").string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server ended the silent connection
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return (*quick)->open_connections() == 0; }));
}

// When every connection is busy, and when a connection's thread cannot start (the process's
// thread limit), the client reads why and is closed, also when it wrote first; the server and the
// process go on.
TEST_F(SocketServer, ConnectionsPastTheBoundOrWithoutAThreadAreRefused) {
  int failing = 1;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  UnixSocketServer::Options options{.name = "test", .max_connections = 2};
  options.refusal = [](std::string_view reason) { return "refused: " + std::string(reason); };
  options.start_thread = [&](std::function<void()> work) {
    if (failing-- > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(work));
  };
  // Each connection answers its first line, then works (reads nothing) until released.
  auto server = UnixSocketServer::start(dir_ / "s.sock", std::move(options), [&](shell::Peer& p) {
    auto line = p.read_line(1 << 20);
    if (!line || !shell::write_all(p.fd(), "echo " + *line + "\n")) return;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(server) << server.error();
  auto refused_with = [&](int fd, bool write_first) {
    if (write_first) shell::write_all(fd, std::string(3000, 'x') + "\n");
    auto line = shell::read_line(fd, 1 << 20);
    char c;
    const bool closed = ::recv(fd, &c, 1, 0) == 0;
    ::close(fd);
    return closed && line ? *line : "<not refused>";
  };
  EXPECT_EQ(refused_with(connect_client(), false),
            "refused: cannot serve the connection: thread: Resource temporarily unavailable");
  const int first = connect_client(), second = connect_client();
  ASSERT_EQ(ask(first, "1"), "echo 1");
  ASSERT_EQ(ask(second, "2"), "echo 2");
  for (bool write_first : {false, true}) {
    EXPECT_EQ(refused_with(connect_client(), write_first),
              "refused: too many connections (at most 2)")
        << (write_first ? "client wrote first" : "client only reads");
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return (*server)->open_connections() == 0; }));
  const int third = connect_client();
  EXPECT_EQ(ask(third, "3"), "echo 3");
  for (int fd : {first, second, third}) ::close(fd);
}

TEST_F(SocketServer, AFailingAcceptBacksOffAndRecovers) {
  const std::pair<unsigned, int> table[] = {{0, 0},   {1, 10},   {2, 20},    {3, 40},
                                            {7, 640}, {8, 1000}, {500, 1000}};
  for (auto [failures, ms] : table)
    EXPECT_EQ(UnixSocketServer::accept_backoff(failures).count(), ms) << failures;

  auto server = start_echo();
  ASSERT_TRUE(server);
  // Leave the process no descriptor for the accept: the client takes the last one.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  rlimit tight = old;
  tight.rlim_cur = rlim_t(open_descriptors() + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  int client = connect_client();
  ASSERT_GE(client, 0);
  std::this_thread::sleep_for(300ms);  // the server meets EMFILE meanwhile and must wait, not spin
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // A handful of retries (10, 20, 40, 80, 160 ms apart), where a busy loop makes millions.
  EXPECT_GE(server->accept_failures(), 1u);
  EXPECT_LE(server->accept_failures(), 20u);
  // With descriptors back, the waiting connection is served.
  EXPECT_EQ(ask(client, "late"), "echo late");
  ::close(client);
}

}  // namespace
