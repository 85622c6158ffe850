/*
 * Decides at start-up whether this process serves later launches or passes its arguments to the
 * one that already does. The plug-in's initialize finds the private folder and calls start, which
 * takes the lock file, tries to connect to the socket, and either sends one JSON line and waits
 * for "ok" or starts a server on that path. In the server, serve reads the line on the
 * connection's thread, answers it and calls the plug-in's handler. The folder is checked before
 * the lock or the socket is touched, and on_exit stops the server.
 */
#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/handle.h"
#include "shell/log.h"
#include "shell/socket_server.h"

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("shell::single_instance"); }

constexpr size_t kMaxMessage = 1 << 20;
// How long a later launch's message and the instance's answer may take, each.
constexpr int64_t kHandOverSeconds = 5;

std::string derived(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out) {
    if (c == '.' || c == '-') c = '_';
  }
  return out;
}

// Reads errno as it stands, so it must run before another call can overwrite the failed call's
// value.
std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path a path of 107 bytes passes
  // and one of 108 is refused.
  if (p.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeout(int fd, int64_t seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string single_instance_socket_name(std::string_view identifier) {
  return derived(identifier) + "_si.sock";
}

Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symlink, so a link to a private folder is seen as a link and refused.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("{}: {}", dir.string(), errno_text()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != geteuid()) return fail(fmt::format("{} is owned by another user", dir.string()));
  // The mask leaves the nine permission bits. An existing folder with mode 0755 is refused here,
  // not tightened.
  if ((st.st_mode & 0777) != 0700)
    return fail(fmt::format("{} is not private (mode {:o})", dir.string(), st.st_mode & 0777));
  return {};
}

Result<fs::path> single_instance_dir(std::string_view identifier) {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty value counts as unset; otherwise the socket's place would depend on the
  // working directory, and two launches could miss each other.
  if (runtime && runtime[0] == '/') {
    dir = fs::path(runtime) / derived(identifier);
  } else {
    // A name in /tmp could be taken first by another local user; the user's own cache folder
    // cannot.
    fs::path base;
    if (cache && cache[0] == '/')
      base = cache;
    else if (home && home[0] == '/')
      base = fs::path(home) / ".cache";
    else
      return fail("no folder for the single-instance socket: XDG_RUNTIME_DIR and HOME are unset");
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return fail(fmt::format("create {}: {}", base.string(), ec.message()));
    dir = base / derived(identifier);
  }
  // An entry that already exists is no error yet: the check below decides whether it is a usable
  // folder or, say, a link or a file.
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
  UniqueFd lock(
      ::open((dir / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail("open lock: " + errno_text());
  // Waits until no other launch holds the lock; a signal only restarts the wait. The lock goes
  // when start returns, and by then a new primary is already listening, so the next launch finds
  // it.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock: " + errno_text());
  }

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return fail("socket: " + errno_text());
  // A running instance whose queue of connections is full makes the connect wait: not for ever.
  set_timeout(client.get(), kHandOverSeconds);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    if (!peer_is_same_user(client.get()))
      return fail("the single-instance socket belongs to another user");
    // The dump is compact and escapes line breaks inside strings, so the added newline is the only
    // one and marks the message's end. Arguments that are not UTF-8 get replacement characters,
    // where the default handler would throw.
    json message = {{"args", args}, {"cwd", cwd}};
    if (!write_all(client.get(),
                   message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
      return fail("hand over to the running instance: " + errno_text());
    }
    ::shutdown(client.get(), SHUT_WR);
    // The instance acknowledges what it took; anything else means the arguments were lost.
    const auto answer = read_line(client.get(), kMaxMessage);
    if (answer && *answer == "ok") return Outcome::HandedOver;
    if (answer && !answer->empty())
      return fail("hand over to the running instance: " + answer->substr(0, 200));
    return fail(
        fmt::format("hand over to the running instance: no answer within {} s", kHandOverSeconds));
  }
  // On a Unix socket, a connect that runs into the send timeout reports EAGAIN. The instance is
  // alive but busy, so this launch fails and does not take its place.
  if (errno == EAGAIN) {
    return fail(fmt::format("hand over to the running instance: it took no connection within {} s",
                            kHandOverSeconds));
  }
  // ECONNREFUSED means a socket file without a listener, ENOENT no file at all. Only these two let
  // this launch become the instance.
  if (errno != ECONNREFUSED && errno != ENOENT) return fail("connect: " + errno_text());

  // Nobody listens: a socket file left behind is stale (the server replaces it).
  receiver_ = std::move(receiver);
  // Side by side, so that clients holding connections open never delay a later launch.
  UnixSocketServer::Options options{.name = "single-instance",
                                    .idle_timeout = std::chrono::seconds(kHandOverSeconds)};
  // This text reaches a refused launch as its answer line, and start puts it in the error it
  // returns.
  options.refusal = [](std::string_view reason) { return "refused: " + std::string(reason); };
  // receiver_ is set before this point because serve may run on a connection's thread as soon as
  // the server listens.
  auto server =
      UnixSocketServer::start(sock, std::move(options), [this](Peer& peer) { serve(peer); });
  if (!server) return fail(server.error());
  server_ = std::move(*server);
  return Outcome::Primary;
}

// One later launch: its message, the acknowledgement, then the handler (on the connection's
// thread).
void SingleInstance::serve(Peer& peer) {
  const int fd = peer.fd();
  // Bounds the write of the answer, so a client that does not read cannot hold this thread for
  // good.
  timeval tv{kHandOverSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto line = peer.read_line(kMaxMessage);
  if (!line) return;
  auto parsed = parse_outside_json(*line, {.max_bytes = kMaxMessage});
  if (!parsed) {
    logger()->warn("single-instance message refused: {}", parsed.error());
    return;
  }
  json& message = *parsed;
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
      !message.contains("cwd") || !message["cwd"].is_string()) {
    logger()->warn("single-instance message refused: not an argument list");
    return;
  }
  std::vector<std::string> args;
  for (const auto& a : message["args"]) {
    // One entry that is not a string drops the whole message without an "ok", so the sender
    // reports a failure.
    if (!a.is_string()) return;
    args.push_back(a.get<std::string>());
  }
  // Sent before the handler runs, so the later launch can end without waiting for it. The "ok"
  // therefore means the arguments arrived, not that the handler succeeded.
  write_all(fd, "ok\n");
  try {
    if (receiver_) receiver_(args, message["cwd"].get<std::string>());
  } catch (const std::exception& e) {
    logger()->error("second-instance handler failed: {}", e.what());
  }
}

// Does nothing before start, after a hand-over or on a second call, since server_ is null then.
// Both on_exit and the destructor can thus call it.
void SingleInstance::stop() {
  if (server_) server_->stop();
  server_.reset();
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
    // The callback keeps this pointer and the plug-in's own, so both objects must outlive the
    // server.
    App* a = &app;
    auto outcome =
        instance_.start(dir, single_instance_socket_name(app.context().identifier), options_.args,
                        options_.cwd, [this, a](const auto& args, const auto& cwd) {
                          if (handler_) handler_(*a, args, cwd);
                        });
    if (!outcome) return fail(outcome.error());
    if (*outcome == SingleInstance::Outcome::HandedOver) {
      logger()->info("another instance is running; arguments handed over");
      // When this callback returns, initialize still reports success, although this process has no
      // server.
      if (options_.on_handed_over) {
        options_.on_handed_over();
      } else {
        // _Exit runs no destructors or exit handlers, so buffered log lines must be written out
        // first.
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

std::shared_ptr<Plugin> single_instance(SecondInstanceHandler handler,
                                        SingleInstanceOptions options) {
  return std::make_shared<SingleInstancePlugin>(std::move(handler), std::move(options));
}

}  // namespace shell::plugins
