/*
 * Serves a Unix socket with one accepting thread and one thread per connection, each reading
 * through its Peer. The accepting thread sleeps in poll on the listener and on a pipe; finished
 * connection threads and stop write a byte to that pipe to wake it. The connection list and its
 * flags are shared under the mutex, while a Peer publishes the start of its wait through an
 * atomic, so that the longest waiter can be found from another thread. Threads are joined without
 * the mutex, because each one needs it to finish.
 */
#include "shell/socket_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell/log.h"

namespace shell {
namespace {

// Bytes sent down the wake pipe: the first ends the accepting thread, the second asks it to join
// finished connection threads.
constexpr char kStop = 's';
constexpr char kReap = 'r';

std::string errno_text() { return std::strerror(errno); }

int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

ssize_t Peer::receive(char* buffer, size_t n) {
  // Bytes left over from an earlier line are handed out first, without touching the socket or the
  // idle clock.
  if (!pending_.empty()) {
    const size_t take = std::min(n, pending_.size());
    std::memcpy(buffer, pending_.data(), take);
    pending_.erase(0, take);
    return ssize_t(take);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + idle_;
  waiting_since_ = ticks(start);
  // Clears the waiting mark on every way out, so that a handler busy with its work is not taken
  // for an idle connection.
  struct Done {
    std::atomic<int64_t>& since;
    ~Done() { since = 0; }
  } done{waiting_since_};
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of ending the wait early.
    // An interrupted or spurious wake comes back here and does not extend the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t got = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

size_t Peer::read_some(char* buffer, size_t n) {
  const ssize_t got = receive(buffer, n);
  return got > 0 ? size_t(got) : 0;
}

std::optional<std::string> Peer::read_line(size_t max) {
  // Takes over the leftover, so receive below goes straight to the socket. With "a\nb" buffered,
  // this call returns "a" and keeps "b" for the next one. At the client's end with nothing
  // buffered the result is an empty string, not none.
  std::string out = std::exchange(pending_, {});
  char buf[4096];
  for (;;) {
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      pending_ = out.substr(nl + 1);
      out.resize(nl);
      return out;
    }
    if (out.size() > max) return std::nullopt;
    const ssize_t n = receive(buf, sizeof buf);
    if (n == 0) return out;  // the client's end closes its last line
    if (n < 0) return std::nullopt;
    out.append(buf, size_t(n));
  }
}

std::optional<std::chrono::steady_clock::time_point> Peer::waiting_since() const {
  // Read once into a local, since the handler's thread may clear it between the test and the use.
  const int64_t since = waiting_since_;
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the client. If they cannot be read, the peer counts
  // as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

std::optional<std::string> read_line(int fd, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Bytes that arrived after the newline are dropped, so this suits one line per connection.
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > max) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::chrono::milliseconds UnixSocketServer::accept_backoff(unsigned failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  // The shift is capped before it is used, so a long run of failures cannot overflow it. One
  // failure gives 10 ms, four give 80 ms, and eight give 1280 ms, which the next line cuts to
  // 1000.
  const unsigned shift = std::min(failures - 1, 7u);  // 10 ms · 2^7 > 1 s
  return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

Result<std::unique_ptr<UnixSocketServer>> UnixSocketServer::start(const std::filesystem::path& path,
                                                                  Options options,
                                                                  Handler handler) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must leave room for its terminating zero, which the copy below includes.
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return fail("socket path is unusable: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is an error even if it leads to
  // a socket.
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(p + " exists and is not a socket");
    ::unlink(p.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errno_text());
  // The mask makes bind create the file with mode 0600 from the start, with no moment at wider
  // access. It applies to the whole process, so it is put back right after bind.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail("bind " + p + ": " + errno_text());
  // Connections wait here until the accepting thread takes them; clients that connect faster
  // than it accepts fail at once past the queue's end, so it is long.
  if (::listen(fd.get(), 128) != 0) {
    std::string message = "listen " + p + ": " + errno_text();
    ::unlink(p.c_str());
    return fail(message);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::unlink(p.c_str());
    return fail("pipe: " + errno_text());
  }
  std::unique_ptr<UnixSocketServer> server(new UnixSocketServer());
  server->path_ = path;
  server->options_ = std::move(options);
  server->handler_ = std::move(handler);
  server->listen_fd_ = std::move(fd);
  server->wake_read_.reset(wake[0]);
  server->wake_write_.reset(wake[1]);
  try {
    // Started last, because the loop reads the fields set above without a lock. The raw pointer
    // stays valid since stop joins this thread before the server is destroyed.
    server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    ::unlink(p.c_str());
    return fail(std::string("cannot start the accepting thread: ") + e.what());
  }
  return server;
}

void UnixSocketServer::accept_loop() {
  // Linux allows 15 characters in a thread name and rejects a longer one outright.
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  auto log = log::get("shell::socket_server");
  unsigned failures = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int timeout = int(accept_backoff(failures).count());
    if (failures > 0) {
      // Pause on the wake pipe only, so that a stop still ends the pause at once.
      if (::poll(&fds[1], 1, timeout) < 0 && errno != EINTR) return;
      fds[0].revents = POLLIN;  // try the accept again
    } else if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log->error("{}: poll failed: {}", options_.name, errno_text());
      return;
    }
    if (fds[1].revents) {
      char bytes[64];
      ssize_t n = ::read(wake_read_.get(), bytes, sizeof bytes);
      // One read may collect several bytes, so the stop byte is searched for among them. If more
      // than 64 are queued, the pipe stays readable and the next round takes the rest.
      if (n > 0 && std::find(bytes, bytes + n, kStop) != bytes + n) return;
      reap_finished();
      if (!(fds[0].revents & POLLIN)) continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // These concern a single attempt or client, so they neither count as failures nor cause a
      // pause.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      ++failures;
      ++accept_failures_;
      // Logs the 1st, 64th, 128th failure and so on, so a lasting fault does not flood the log.
      if (failures == 1 || failures % 64 == 0) {
        log->warn("{}: accept failed ({} times in a row): {}; retrying in {} ms", options_.name,
                  failures, errno_text(), accept_backoff(failures).count());
      }
      continue;
    }
    failures = 0;
    if (!peer_is_same_user(conn.get())) {
      log->warn("{}: connection from another user refused", options_.name);
      continue;
    }
    std::lock_guard lock(mutex_);
    // A connection already ended to make room is left out even while its thread winds down, so
    // there can briefly be more threads than max_connections.
    const auto open =
        size_t(std::count_if(connections_.begin(), connections_.end(),
                             [](const Connection& c) { return !c.done && !c.ended; }));
    if (open >= options_.max_connections && !end_longest_waiting()) {
      refuse(conn.get(),
             fmt::format("too many connections (at most {})", options_.max_connections));
      continue;
    }
    // The entry goes into the list before its thread starts, as the thread works through the
    // iterator. A list keeps that iterator valid while other entries come and go, and also when
    // the entry is spliced into another list.
    connections_.emplace_back();
    auto it = std::prev(connections_.end());
    it->fd = std::move(conn);
    it->peer = std::make_unique<Peer>(it->fd.get(), options_.idle_timeout);
    auto work = [this, it, peer = it->peer.get()] {
      try {
        handler_(*peer);
      } catch (const std::exception& e) {
        log::get("shell::socket_server")
            ->error("{}: connection failed: {}", options_.name, e.what());
      }
      // The descriptor is closed under the lock, so that nobody shuts down a number the system has
      // since given to something else. The accepting thread holds this lock until the thread
      // member is assigned, so done cannot be seen before there is a thread to join.
      std::lock_guard lock(mutex_);
      it->fd.reset();
      it->done = true;
      char c = kReap;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    };
    try {
      it->thread = options_.start_thread ? options_.start_thread(work) : std::thread(work);
    } catch (const std::system_error& e) {
      // At the process's thread limit: this client is refused, the server and the process go on.
      refuse(it->fd.get(), std::string("cannot serve the connection: ") + e.what());
      connections_.erase(it);
    }
  }
}

bool UnixSocketServer::end_longest_waiting() {
  Connection* longest = nullptr;
  std::chrono::steady_clock::time_point since{};
  for (auto& c : connections_) {
    if (c.done || c.ended || !c.peer) continue;
    const auto waiting = c.peer->waiting_since();
    // The earliest start is the longest wait. Connections whose handler is working report none and
    // are passed over.
    if (waiting && (!longest || *waiting < since)) {
      longest = &c;
      since = *waiting;
    }
  }
  if (!longest) return false;
  log::get("shell::socket_server")
      ->info("{}: ending the connection that waited longest to make room for a new one",
             options_.name);
  // Its read wakes with the end of the stream; the handler returns and the thread is reaped.
  ::shutdown(longest->fd.get(), SHUT_RDWR);
  longest->ended = true;
  return true;
}

void UnixSocketServer::refuse(int fd, const std::string& reason) {
  log::get("shell::socket_server")->warn("{}: connection refused: {}", options_.name, reason);
  if (options_.refusal) write_all(fd, options_.refusal(reason) + "\n");
  // Closing with the client's bytes unread would reset the connection, and a client that wrote
  // first would read that instead of the refusal: take what it sent, for a moment at most.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // Draining stops after 100 ms or about 1 MiB, whichever comes first, so a client that keeps
  // sending cannot hold up the caller.
  for (size_t taken = 0; taken < (size_t(1) << 20);) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += size_t(n);
  }
}

void UnixSocketServer::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Fetched before the splice, after which the iterator belongs to the finished list and would
      // step through that one.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // The lock is free again here; a thread that has set done may still be about to release it.
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

size_t UnixSocketServer::open_connections() {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(connections_.begin(), connections_.end(),
                              [](const Connection& c) { return !c.done; }));
}

void UnixSocketServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A later call, such as the destructor's after an explicit stop, does nothing.
    if (stopped_) return;
    stopped_ = true;
  }
  char c = kStop;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
  // Joined before the connections are shut down, so that none can be added behind the pass below.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : connections_) {
      // The descriptor is empty once the handler has returned; the others are shut down to wake
      // their reads.
      if (conn.fd) ::shutdown(conn.fd.get(), SHUT_RDWR);
    }
  }
  // The connection threads take the lock to finish: join without holding it.
  std::list<Connection> all;
  {
    std::lock_guard lock(mutex_);
    // The running threads still use their entries, which the splice moves without invalidating the
    // iterators they hold.
    all.splice(all.end(), connections_);
  }
  for (auto& conn : all) {
    if (conn.thread.joinable()) conn.thread.join();
  }
  listen_fd_.reset();
  ::unlink(path_.c_str());
}

UnixSocketServer::~UnixSocketServer() { stop(); }

}  // namespace shell
