// The menu-bar tray.
#pragma once

#include "shell/result.h"

namespace shell {
class App;
}

namespace tray {
[[nodiscard]] shell::Status install(shell::App& app);
}  // namespace tray
