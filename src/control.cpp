#include "src/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/log_targets.h"
#include "src/tray.h"

namespace control {

void Registry::add(std::string name, Verb verb) {
  std::lock_guard lock(mutex_);
  verbs_[std::move(name)] = std::move(verb);
}

std::optional<Verb> Registry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = verbs_.find(std::string(name));
  if (it == verbs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : verbs_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

Registry& verbs() {
  static Registry registry;
  return registry;
}

std::string handle_line(shell::App& app, const Registry& registry, std::string_view line) {
  shell::json reply = {{"id", nullptr}};
  auto error = [&](const std::string& message) {
    reply["ok"] = false;
    reply["error"] = message;
    return reply.dump(-1, ' ', false, shell::json::error_handler_t::replace);
  };
  shell::json request = shell::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error("request is not a JSON object");
  if (request.contains("id")) reply["id"] = request["id"];
  if (!request.contains("verb") || !request["verb"].is_string()) return error("request has no verb");
  const auto& name = request["verb"].get_ref<const std::string&>();
  shell::json params = request.value("params", shell::json::object());
  if (!params.is_object()) return error("params are not an object");
  auto verb = registry.find(name);
  if (!verb) return error("unknown verb " + name);
  shell::Result<shell::json> result = shell::fail("verb failed");
  try {
    result = (*verb)(app, params);
  } catch (const std::exception& e) {
    result = shell::fail(std::string(name) + ": " + e.what());
  }
  if (!result) return error(result.error());
  reply["ok"] = true;
  reply["result"] = std::move(*result);
  return reply.dump(-1, ' ', false, shell::json::error_handler_t::replace);
}

namespace {

shell::Result<std::string> label_param(const shell::json& params) {
  if (!params.contains("label") || !params["label"].is_string()) return shell::fail("label missing");
  return params["label"].get<std::string>();
}

}  // namespace

void add_shell_verbs(Registry& registry) {
  registry.add("shell.windows", [](shell::App& app, const shell::json&) -> shell::Result<shell::json> {
    shell::json out = shell::json::array();
    for (const auto& w : app.windows()) {
      shell::json item = {{"label", w->label()}};
      if (auto v = w->is_visible()) item["visible"] = *v;
      if (auto f = w->is_focused()) item["focused"] = *f;
      if (auto s = w->inner_size()) item["innerSize"] = {{"width", s->width}, {"height", s->height}};
      if (auto p = w->outer_position()) item["position"] = {{"x", p->x}, {"y", p->y}};
      out.push_back(std::move(item));
    }
    return out;
  });
  registry.add("window.request_close", [](shell::App& app, const shell::json& params) -> shell::Result<shell::json> {
    auto label = label_param(params);
    if (!label) return shell::fail(label.error());
    auto w = app.window(*label);
    if (!w) return shell::fail("window not found: " + *label);
    (*w)->request_close();
    return nullptr;
  });
  registry.add("tray.choose", [](shell::App& app, const shell::json& params) -> shell::Result<shell::json> {
    if (!params.contains("id") || !params["id"].is_string()) return shell::fail("id missing");
    auto id = params["id"].get<std::string>();
    auto icon = app.tray();
    if (!icon) return shell::fail("no tray icon");
    app.run_on_main([icon, id] { icon->choose(id); });
    return nullptr;
  });
  registry.add("tray.click", [](shell::App& app, const shell::json&) -> shell::Result<shell::json> {
    auto icon = app.tray();
    if (!icon) return shell::fail("no tray icon");
    app.run_on_main([icon] { icon->icon_event({}); });
    return nullptr;
  });
}

shell::Result<std::unique_ptr<Server>> Server::start(shell::App& app, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return shell::fail("control socket path is unusable");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return shell::fail(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return shell::fail(std::string("socket: ") + std::strerror(errno));
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    std::string message = std::string("bind ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return shell::fail(message);
  }
  std::unique_ptr<Server> server(new Server());
  server->app_ = &app;
  server->path_ = path;
  server->fd_ = fd;
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return shell::fail("pipe failed");
  server->thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

void Server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      ::close(conn);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_fds_.push_back(conn);
    connections_.emplace_back([this, conn] { serve(conn); });
  }
}

void Server::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::string reply = handle_line(*app_, verbs(), line) + "\n";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (buffer.size() > (1 << 20)) break;  // a line that never ends
  }
  ::shutdown(fd, SHUT_RDWR);
}

void Server::stop() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Server::~Server() { stop(); }

}  // namespace control
