/*
 * Answers JSON requests, one per line, on a Unix socket by looking up a named handler and running
 * it. A connection collects bytes into lines in serve, and handle_line turns a line into one
 * reply, using the process-wide registry, whose mutex lets verbs be added while connections look
 * others up. Refused requests and failed verbs share one error form, and the connection goes on to
 * its next line.
 */
#include "src/control.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "shell/socket_server.h"
#include "src/log_targets.h"
#include "src/tray.h"

namespace control {

void Registry::add(std::string name, Verb verb) {
  std::lock_guard lock(mutex_);
  verbs_[std::move(name)] = std::move(verb);
}

// Returns a copy, so the verb runs after the lock is released: a slow verb blocks no other lookup,
// and replacing an entry leaves a running one intact.
std::optional<Verb> Registry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = verbs_.find(std::string(name));
  if (it == verbs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(verbs_.size());
  for (const auto& [k, v] : verbs_) out.push_back(k);
  // The map has no defined order; sorting makes the list stable.
  std::sort(out.begin(), out.end());
  return out;
}

Registry& verbs() {
  static Registry registry;
  return registry;
}

std::string handle_line(shell::App& app, const Registry& registry, std::string_view line) {
  // The id stays null until the request's own is read, so errors found before that answer with a
  // null id.
  shell::json reply = {{"id", nullptr}};
  auto error = [&](const std::string& message) {
    reply["ok"] = false;
    reply["error"] = message;
    // Invalid UTF-8 in a message or echoed value is replaced; the default handler would throw.
    return reply.dump(-1, ' ', false, shell::json::error_handler_t::replace);
  };
  auto parsed = shell::parse_outside_json(line, {});
  if (!parsed && parsed.error() != shell::kNotValidJson) return error(parsed.error());
  if (!parsed || !parsed->is_object()) return error("request is not a JSON object");
  shell::json& request = *parsed;
  if (request.contains("id")) reply["id"] = request["id"];
  if (!request.contains("verb") || !request["verb"].is_string())
    return error("request has no verb");
  const auto& name = request["verb"].get_ref<const std::string&>();
  // Missing params become an empty object, while an explicit null is kept and refused by the next
  // check.
  shell::json params = request.value("params", shell::json::object());
  if (!params.is_object()) return error("params are not an object");
  auto verb = registry.find(name);
  if (!verb) return error("unknown verb " + name);
  shell::Result<shell::json> result = shell::fail("verb failed");
  // An exception leaving a verb becomes an error reply prefixed with its name, so it does not
  // unwind the connection's thread.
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
  if (!params.contains("label") || !params["label"].is_string())
    return shell::fail("label missing");
  return params["label"].get<std::string>();
}

}  // namespace

void add_shell_verbs(Registry& registry) {
  registry.add("shell.windows",
               [](shell::App& app, const shell::json&) -> shell::Result<shell::json> {
                 shell::json out = shell::json::array();
                 for (const auto& w : app.windows()) {
                   shell::json item = {{"label", w->label()}};
                   // A property whose query fails is left out of the item, and the rest of the
                   // list is still returned.
                   if (auto v = w->is_visible()) item["visible"] = *v;
                   if (auto f = w->is_focused()) item["focused"] = *f;
                   if (auto s = w->inner_size())
                     item["innerSize"] = {{"width", s->width}, {"height", s->height}};
                   if (auto p = w->outer_position()) item["position"] = {{"x", p->x}, {"y", p->y}};
                   out.push_back(std::move(item));
                 }
                 return out;
               });
  registry.add("window.request_close",
               [](shell::App& app, const shell::json& params) -> shell::Result<shell::json> {
                 auto label = label_param(params);
                 if (!label) return shell::fail(label.error());
                 auto w = app.window(*label);
                 if (!w) return shell::fail("window not found: " + *label);
                 (*w)->request_close();
                 return nullptr;
               });
  registry.add("tray.choose",
               [](shell::App& app, const shell::json& params) -> shell::Result<shell::json> {
                 if (!params.contains("id") || !params["id"].is_string())
                   return shell::fail("id missing");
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
  std::unique_ptr<Server> server(new Server());
  // Set before listening starts, because a connection may reach serve, which dereferences it, at
  // once.
  server->app_ = &app;
  // A client past the bound reads why, in the channel's own reply form.
  shell::UnixSocketServer::Options options{.name = "control"};
  options.refusal = [](std::string_view reason) {
    return shell::json({{"id", nullptr},
                        {"ok", false},
                        {"error", "control channel: " + std::string(reason)}})
        .dump();
  };
  // The raw pointer stays good when the unique_ptr is returned, since the Server itself does not
  // move.
  auto listening = shell::UnixSocketServer::start(
      path, std::move(options), [s = server.get()](shell::Peer& peer) { s->serve(peer); });
  if (!listening) return shell::fail(listening.error());
  server->server_ = std::move(*listening);
  return server;
}

void Server::serve(shell::Peer& peer) {
  const int fd = peer.fd();
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const size_t n = peer.read_some(chunk, sizeof chunk);
    if (n == 0) break;
    buffer.append(chunk, n);
    size_t nl;
    // One read may hold several lines or part of one: after `{"id":1}`, a newline and `{"id"`, the
    // first is answered and the 5-byte rest waits for more bytes.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!shell::write_all(fd, handle_line(*app_, verbs(), line) + "\n")) return;
    }
    // Complete lines are already gone, so only the unfinished one counts: 1,048,576 bytes pass,
    // one more closes the connection.
    if (buffer.size() > (1 << 20)) break;  // a line that never ends
  }
}

void Server::stop() {
  // Null when start failed to listen and the half-built server is destroyed.
  if (server_) server_->stop();
}

Server::~Server() { stop(); }

}  // namespace control
