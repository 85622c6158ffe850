// The simulated desktop's control channel: with the explicit test option (only in builds with
// the sim platform) the application listens on a Unix socket (owner-only) for JSON lines
//   {"id": <any>, "verb": "clipboard.set", "params": {...}}
// and answers each with one line {"id": ..., "ok": true, "result": ...} or
// {"id": ..., "ok": false, "error": "..."}. Facilities add their verbs to the registry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/app.h"
#include "shell/socket_server.h"

namespace control {

// Runs on the connection's thread; window calls marshal themselves to the main loop.
using Verb = std::function<shell::Result<shell::json>(shell::App&, const shell::json& params)>;

class Registry {
 public:
  // Adds or replaces a verb. Any thread.
  void add(std::string name, Verb verb);
  std::optional<Verb> find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Verb> verbs_;
};

// The one registry of the process.
Registry& verbs();

// Answers one request line (the reply without its newline).
std::string handle_line(shell::App& app, const Registry& registry, std::string_view line);

// The shell's own verbs: "shell.windows", "window.request_close", "tray.choose", "tray.click".
void add_shell_verbs(Registry& registry);
// The simulated desktop's verbs (listed in src/control_sim.cpp); none in builds without it.
void add_sim_verbs(Registry& registry);

class Server {
 public:
  ~Server();
  // Listens on `path` (created with mode 0600; an existing socket file there is replaced);
  // each connection is served on its own thread, ended and joined when it closes or has waited
  // a minute for its next request.
  [[nodiscard]] static shell::Result<std::unique_ptr<Server>> start(shell::App& app,
                                                                    const std::string& path);
  void stop();

 private:
  Server() = default;
  void serve(shell::Peer& peer);

  shell::App* app_ = nullptr;
  std::unique_ptr<shell::UnixSocketServer> server_;
};

}  // namespace control
