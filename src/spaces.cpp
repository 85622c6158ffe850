#include "src/spaces.h"

namespace spaces {
shell::Status pin_to_all_spaces(shell::Window& /*window*/) {
  return shell::fail("pinning to all workspaces is not available in this build");
}
}  // namespace spaces
