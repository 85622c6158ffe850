#include "src/spaces.h"

#include "src/log_targets.h"

namespace spaces {

namespace {
// Can join all spaces (0x1) and full-screen auxiliary (0x100).
constexpr uint64_t kAllSpacesBits = 0x101;
}  // namespace

shell::Status pin_to_all_spaces(shell::Window& window) {
  // The backend ors the bits into the native window's behaviour (X11: sticky on all
  // workspaces). When the native window is unavailable nothing changes and only this line tells.
  if (auto s = window.set_collection_behavior(kAllSpacesBits); !s) {
    core_log::module("spaces")->error("overlay ns_window unavailable: {}", s.error());
  }
  return {};
}

}  // namespace spaces
