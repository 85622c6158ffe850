#include "src/sidecar.h"

namespace sidecar {

shell::ordered_json to_json(const BackendInfo& info) {
  shell::ordered_json j;
  j["port"] = info.port;
  j["bearer_token"] = info.bearer_token;
  j["version"] = info.version;
  return j;
}

}  // namespace sidecar

namespace sidecar {

shell::Status spawn(shell::App& /*app*/, BackendState& /*state*/) {
  return shell::fail("the local backend is not available in this build");
}

void stop(BackendState& state) {
  std::lock_guard lock(state.child_mutex);
  state.child.reset();
}

}  // namespace sidecar
