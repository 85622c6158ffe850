// Accelerator hot keys: push-to-talk, copy-last and Command Mode.
#pragma once

#include "shell/result.h"

namespace shell {
class App;
}

namespace hotkey {
// Installs the global-shortcut plug-in with its handler and the default copy-last hot key.
[[nodiscard]] shell::Status install(shell::App& app);
}  // namespace hotkey
