// The owner-only Unix-socket server of the single-instance plug-in and the control channel.
// It binds a socket file created with mode 0600 (a socket left by a dead process is replaced;
// any other file there is an error), accepts connections from processes of this user only, and
// serves each on its own thread, side by side. A failing accept (no descriptors left, say) is
// logged and retried after a growing pause, never in a busy loop. Each connection is closed, and
// its thread joined, when its handler returns. A connection that waits longer than the idle
// deadline for its client's bytes is ended; when the bound is reached, the connection that has
// waited longest is ended to make room, so that idle clients never keep a new one out. Only when
// every connection is busy, or a thread cannot start, is a client refused with a line and
// closed; the server goes on.
#pragma once

#include <sys/types.h>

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

// One client connection as its handler sees it (the descriptor stays owned by the server).
// Reads wait at most the server's idle deadline for the client's next bytes; while a read waits,
// the server may end the connection to make room for a new one. The handler's thread only.
class Peer {
 public:
  Peer(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  // Up to `n` bytes of the client; 0 at its end, on a failed read, past the idle deadline or
  // when the server ended the connection.
  size_t read_some(char* buffer, size_t n);
  // Up to a newline (not included) or the end, at most `max` bytes; none when the read fails,
  // the line is longer or the idle deadline passes first.
  std::optional<std::string> read_line(size_t max);

  // Since when a read has been waiting (steady clock); none while the handler works.
  std::optional<std::chrono::steady_clock::time_point> waiting_since() const;

 private:
  // Bytes read (> 0), 0 at the client's end, -1 on a failure or past the deadline.
  ssize_t receive(char* buffer, size_t n);

  int fd_;
  std::chrono::milliseconds idle_;
  std::atomic<int64_t> waiting_since_{0};  // steady-clock ticks; 0 while not waiting
  std::string pending_;                    // bytes read past the last line
};

class UnixSocketServer {
 public:
  // Serves one connection, on the connection's own thread.
  using Handler = std::function<void(Peer& peer)>;

  // Starts the thread of one connection; throws std::system_error when it cannot (tests give
  // their own).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    std::string name;  // for logs and thread names: "control", "single-instance"
    size_t max_line = size_t(1) << 20;
    // Connections served at once (each has a thread). One more ends the one that has waited
    // longest for its client, or, when none waits, is refused. The refusal line, when given, is
    // written to the refused client first, made from the reason.
    size_t max_connections = 32;
    // How long a read waits for the client's next bytes before the connection is ended.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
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
  // Ends the connection whose read has waited longest; false when none waits. Under the lock.
  bool end_longest_waiting();

  struct Connection {
    UniqueFd fd;
    std::unique_ptr<Peer> peer;
    std::thread thread;
    bool done = false;
    bool ended = false;  // shut down to make room; no longer counted against the bound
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
// fails (a receive deadline set on the socket included) or the line is longer. For clients; a
// server's handler reads through its Peer.
std::optional<std::string> read_line(int fd, size_t max);

// Writes all of `data` (no SIGPIPE); false when the peer went away.
bool write_all(int fd, std::string_view data);

}  // namespace shell
