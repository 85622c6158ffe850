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

constexpr char kStop = 's';
constexpr char kReap = 'r';

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

std::optional<std::string> read_line(int fd, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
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
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::chrono::milliseconds UnixSocketServer::accept_backoff(unsigned failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  const unsigned shift = std::min(failures - 1, 7u);  // 10 ms · 2^7 > 1 s
  return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

Result<std::unique_ptr<UnixSocketServer>> UnixSocketServer::start(const std::filesystem::path& path,
                                                                  Options options,
                                                                  Handler handler) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return fail("socket path is unusable: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(p + " exists and is not a socket");
    ::unlink(p.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errno_text());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail("bind " + p + ": " + errno_text());
  if (::listen(fd.get(), 16) != 0) {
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
    server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    ::unlink(p.c_str());
    return fail(std::string("cannot start the accepting thread: ") + e.what());
  }
  return server;
}

void UnixSocketServer::accept_loop() {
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
      if (n > 0 && std::find(bytes, bytes + n, kStop) != bytes + n) return;
      reap_finished();
      if (!(fds[0].revents & POLLIN)) continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      ++failures;
      ++accept_failures_;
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
    if (options_.serial) {
      try {
        handler_(conn.get());
      } catch (const std::exception& e) {
        log->error("{}: connection failed: {}", options_.name, e.what());
      }
      continue;
    }
    std::lock_guard lock(mutex_);
    const auto open = size_t(std::count_if(connections_.begin(), connections_.end(),
                                           [](const Connection& c) { return !c.done; }));
    if (open >= options_.max_connections) {
      refuse(conn.get(),
             fmt::format("too many connections (at most {})", options_.max_connections));
      continue;
    }
    connections_.emplace_back();
    auto it = std::prev(connections_.end());
    it->fd = std::move(conn);
    const int fd = it->fd.get();
    auto work = [this, it, fd] {
      try {
        handler_(fd);
      } catch (const std::exception& e) {
        log::get("shell::socket_server")
            ->error("{}: connection failed: {}", options_.name, e.what());
      }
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
      refuse(fd, std::string("cannot serve the connection: ") + e.what());
      connections_.erase(it);
    }
  }
}

void UnixSocketServer::refuse(int fd, const std::string& reason) {
  log::get("shell::socket_server")->warn("{}: connection refused: {}", options_.name, reason);
  if (options_.refusal) write_all(fd, options_.refusal(reason) + "\n");
}

void UnixSocketServer::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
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
    if (stopped_) return;
    stopped_ = true;
  }
  char c = kStop;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : connections_) {
      if (conn.fd) ::shutdown(conn.fd.get(), SHUT_RDWR);
    }
  }
  // The connection threads take the lock to finish: join without holding it.
  std::list<Connection> all;
  {
    std::lock_guard lock(mutex_);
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
