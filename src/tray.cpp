#include "src/tray.h"

namespace tray {
shell::Status install(shell::App& /*app*/) {
  return shell::fail("the tray is not available in this build");
}
}  // namespace tray
