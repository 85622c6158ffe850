// The owner-only Unix-socket server of the single-instance plug-in and the control channel.
// It binds a socket file created with mode 0600 (a socket left by a dead process is replaced;
// any other file there is an error), accepts connections from processes of this user only, and
// hands each to the handler. A failing accept (no descriptors left, say) is logged and retried
// after a growing pause, never in a busy loop. Each connection is closed, and its thread joined,
// when its handler returns. Connections past the bound, or whose thread cannot start, are
// refused with a line and closed; the server goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/handle.h"
#include "shell/result.h"

namespace shell {

class UnixSocketServer {
 public:
  // Serves one connection (the descriptor stays owned by the server). Called on the
  // connection's own thread, or on the accepting thread when the server is serial.
  using Handler = std::function<void(int fd)>;

  // Starts the thread of one connection; throws std::system_error when it cannot (tests give
  // their own).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    std::string name;     // for logs and thread names: "control", "single-instance"
    bool serial = false;  // serve connections one at a time, on the accepting thread
    size_t max_line = size_t(1) << 20;
    // Connections served at once (each has a thread); one more is refused. The refusal line,
    // when given, is written to the refused client first, made from the reason.
    size_t max_connections = 32;
    std::function<std::string(std::string_view reason)> refusal;
    ThreadStarter start_thread;
  };

  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  [[nodiscard]] static Result<std::unique_ptr<UnixSocketServer>> start(
      const std::filesystem::path& path, Options options, Handler handler);

  // Stops accepting, ends open connections (their reads return), joins every thread and
  // removes the socket file. Any thread but a connection's own.
  void stop();

  // Connections being served now, and accept calls that failed so far (tests).
  size_t open_connections();
  size_t accept_failures() const { return accept_failures_; }

  // The pause after `failures` accept failures in a row: 10 ms doubling up to 1 s.
  static std::chrono::milliseconds accept_backoff(unsigned failures);

 private:
  UnixSocketServer() = default;
  void accept_loop();
  void reap_finished();
  void refuse(int fd, const std::string& reason);

  struct Connection {
    UniqueFd fd;
    std::thread thread;
    bool done = false;
  };

  std::filesystem::path path_;
  Options options_;
  Handler handler_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_, wake_write_;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  bool stopped_ = false;
  std::atomic<size_t> accept_failures_{0};
};

// Whether the peer of a connected Unix socket runs as this process's user.
bool peer_is_same_user(int fd);

// Reads up to a newline (not included) or the end, at most `max` bytes; nothing when the read
// fails or the line is longer.
std::optional<std::string> read_line(int fd, size_t max);

// Writes all of `data` (no SIGPIPE); false when the peer went away.
bool write_all(int fd, std::string_view data);

}  // namespace shell
