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
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/app.h"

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
  // Listens on `path` (created with mode 0600; an existing socket file there is replaced).
  [[nodiscard]] static shell::Result<std::unique_ptr<Server>> start(shell::App& app, const std::string& path);
  void stop();

 private:
  Server() = default;
  void accept_loop();
  void serve(int fd);

  shell::App* app_ = nullptr;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace control
