#include "src/spaces.h"

#include "src/log_targets.h"

namespace spaces {

shell::Status pin_to_all_spaces(shell::Window& window) {
  // Shown on every workspace, over full-screen windows too. When the native window is
  // unavailable nothing changes and only this line tells.
  if (auto s = window.set_on_all_workspaces(true); !s) {
    core_log::module("spaces")->error("overlay ns_window unavailable: {}", s.error());
  }
  return {};
}

}  // namespace spaces
