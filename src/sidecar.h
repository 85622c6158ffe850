// The local recognition backend: the child process "talvo-backend" and what it announced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shell/json.h"
#include "shell/result.h"

namespace sidecar {

struct BackendInfo {
  std::string bearer_token;
  std::string version;
  uint16_t port = 0;
};

// JSON form: port, bearer_token, version, in that order.
shell::ordered_json to_json(const BackendInfo& info);

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // reading end of the child's standard output
};

// Managed state: the announced information and the running child, each behind its own lock.
struct BackendState {
  mutable std::mutex info_mutex;
  BackendInfo info;
  mutable std::mutex child_mutex;
  std::optional<Child> child;

  BackendInfo snapshot() const {
    std::lock_guard lock(info_mutex);
    return info;
  }
};

}  // namespace sidecar

namespace shell {
class App;
}

namespace sidecar {
// Starts the backend and waits up to 5 s for its announcement. Main thread.
[[nodiscard]] shell::Status spawn(shell::App& app, BackendState& state);
// Ends the child, if any (SIGTERM, then SIGKILL after 2 s).
void stop(BackendState& state);
}  // namespace sidecar
