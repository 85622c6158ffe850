#include "src/hotkey.h"

namespace hotkey {
shell::Status install(shell::App& /*app*/) {
  return shell::fail("global shortcuts are not available in this build");
}
}  // namespace hotkey
