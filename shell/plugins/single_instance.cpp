#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "shell/log.h"

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("shell::single_instance"); }

constexpr size_t kMaxMessage = 1 << 20;

std::string derived(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out) {
    if (c == '.' || c == '-') c = '_';
  }
  return out;
}

std::string errno_text() { return std::strerror(errno); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads up to a newline (or the end), at most kMaxMessage bytes.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

std::string single_instance_socket_name(std::string_view identifier) { return derived(identifier) + "_si.sock"; }

Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), errno_text()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != geteuid()) return fail(fmt::format("{} is owned by another user", dir.string()));
  if ((st.st_mode & 0777) != 0700) return fail(fmt::format("{} is not private (mode {:o})", dir.string(), st.st_mode & 0777));
  return {};
}

Result<fs::path> single_instance_dir(std::string_view identifier) {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    dir = fs::path(runtime) / derived(identifier);
  } else {
    dir = fs::path("/tmp") / fmt::format("{}-{}", derived(identifier), geteuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", dir.string(), errno_text()));
  }
  if (auto s = check_private_dir(dir); !s) return fail(s.error());
  return dir;
}

Result<SingleInstance::Outcome> SingleInstance::start(const fs::path& dir, const std::string& name,
                                                      const std::vector<std::string>& args,
                                                      const std::string& cwd, Receiver receiver) {
  if (auto s = check_private_dir(dir); !s) return fail(s.error());
  const fs::path sock = dir / name;
  auto addr = address(sock);
  if (!addr) return fail(addr.error());

  // Launches at the same moment take turns: the first becomes the instance, the rest hand over.
  Fd lock(::open((dir / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return fail("open lock: " + errno_text());
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock: " + errno_text());
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return fail("socket: " + errno_text());
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    if (!peer_is_us(client.fd)) return fail("the single-instance socket belongs to another user");
    set_timeout(client.fd, 5);
    json message = {{"args", args}, {"cwd", cwd}};
    if (!write_all(client.fd, message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
      return fail("hand over to the running instance: " + errno_text());
    }
    ::shutdown(client.fd, SHUT_WR);
    (void)read_line(client.fd);  // the instance's acknowledgement, or its end
    return Outcome::HandedOver;
  }
  if (errno != ECONNREFUSED && errno != ENOENT) return fail("connect: " + errno_text());

  // Nobody listens: a socket file left behind is stale.
  struct stat st {};
  if (::lstat(sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(sock.string() + " exists and is not a socket");
    ::unlink(sock.c_str());
  }
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) return fail("socket: " + errno_text());
  mode_t old = ::umask(0177);
  int rc = ::bind(server.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0) return fail("bind " + sock.string() + ": " + errno_text());
  if (::listen(server.fd, 16) != 0) return fail("listen: " + errno_text());
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail("pipe: " + errno_text());

  socket_path_ = sock;
  listen_fd_ = server.release();
  receiver_ = std::move(receiver);
  thread_ = std::thread([this] { listen_loop(); });
  return Outcome::Primary;
}

void SingleInstance::listen_loop() {
  pthread_setname_np(pthread_self(), "single-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) continue;
    if (!peer_is_us(conn.fd)) {
      logger()->warn("single-instance connection from another user refused");
      continue;
    }
    set_timeout(conn.fd, 5);
    auto line = read_line(conn.fd);
    if (!line) continue;
    json message = json::parse(*line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("args") ||
        !message["args"].is_array() || !message.contains("cwd") || !message["cwd"].is_string()) {
      logger()->warn("single-instance message refused: not an argument list");
      continue;
    }
    std::vector<std::string> args;
    bool ok = true;
    for (const auto& a : message["args"]) {
      if (!a.is_string()) ok = false;
      else args.push_back(a.get<std::string>());
    }
    if (!ok) continue;
    write_all(conn.fd, "ok\n");
    try {
      if (receiver_) receiver_(args, message["cwd"].get<std::string>());
    } catch (const std::exception& e) {
      logger()->error("second-instance handler failed: {}", e.what());
    }
  }
}

void SingleInstance::stop() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(SecondInstanceHandler handler, SingleInstanceOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {}
  std::string_view name() const override { return "single-instance"; }

  Status initialize(App& app) override {
    fs::path dir = options_.dir;
    if (dir.empty()) {
      auto d = single_instance_dir(app.context().identifier);
      if (!d) return fail(d.error());
      dir = *d;
    }
    App* a = &app;
    auto outcome = instance_.start(dir, single_instance_socket_name(app.context().identifier), options_.args,
                                   options_.cwd, [this, a](const auto& args, const auto& cwd) {
                                     if (handler_) handler_(*a, args, cwd);
                                   });
    if (!outcome) return fail(outcome.error());
    if (*outcome == SingleInstance::Outcome::HandedOver) {
      logger()->info("another instance is running; arguments handed over");
      if (options_.on_handed_over) {
        options_.on_handed_over();
      } else {
        log::flush();
        std::_Exit(0);
      }
    }
    return {};
  }

  void on_exit(App& /*app*/) override { instance_.stop(); }

 private:
  SecondInstanceHandler handler_;
  SingleInstanceOptions options_;
  SingleInstance instance_;
};

}  // namespace

std::shared_ptr<Plugin> single_instance(SecondInstanceHandler handler, SingleInstanceOptions options) {
  return std::make_shared<SingleInstancePlugin>(std::move(handler), std::move(options));
}

}  // namespace shell::plugins
