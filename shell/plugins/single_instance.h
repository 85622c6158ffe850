// The single-instance plug-in: the first launch listens on a Unix socket; a later launch hands
// it its arguments and working directory and ends.
//
// The socket lives in a private folder (mode 0700, owned by the user, not a symlink) under
// $XDG_RUNTIME_DIR, or under the user's cache folder ($XDG_CACHE_HOME, else ~/.cache) when that
// is unset; its name is derived from
// the identifier ("." and "-" become "_", then "_si.sock"). A lock file beside it orders
// simultaneous launches, so exactly one of them becomes the running instance, and a socket left
// by a killed instance is replaced. Both sides check the peer's user id.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/socket_server.h"

namespace shell::plugins {

// Runs for every later launch, on that connection's thread (later launches may overlap).
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// "app.talvo.desktop" → "app_talvo_desktop_si.sock".
std::string single_instance_socket_name(std::string_view identifier);
// The private folder for an identifier, created when missing and checked before use.
[[nodiscard]] Result<std::filesystem::path> single_instance_dir(std::string_view identifier);
// Checks that a folder is private to this user: a real directory, owned by us, mode 0700.
[[nodiscard]] Status check_private_dir(const std::filesystem::path& dir);

class SingleInstance {
 public:
  using Receiver =
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  enum class Outcome { Primary, HandedOver };

  SingleInstance() = default;
  ~SingleInstance() { stop(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running instance (and listens) or hands `args` and `cwd` to the one running.
  [[nodiscard]] Result<Outcome> start(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<std::string>& args, const std::string& cwd,
                                      Receiver receiver);
  // Stops listening and removes the socket. Any thread.
  void stop();

 private:
  void serve(Peer& peer);

  Receiver receiver_;
  std::unique_ptr<UnixSocketServer> server_;
};

struct SingleInstanceOptions {
  std::vector<std::string> args;  // this launch's command line, the executable first
  std::string cwd;
  // Where the socket goes; empty: single_instance_dir(identifier).
  std::filesystem::path dir;
  // What a launch that handed over does; empty: flush the logs and end the process with 0.
  std::function<void()> on_handed_over;
};

std::shared_ptr<Plugin> single_instance(SecondInstanceHandler handler,
                                        SingleInstanceOptions options);

}  // namespace shell::plugins
