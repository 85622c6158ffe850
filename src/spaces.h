// Keeps the overlay window on every workspace.
#pragma once

#include "shell/result.h"
#include "shell/window.h"

namespace spaces {
[[nodiscard]] shell::Status pin_to_all_spaces(shell::Window& window);
}  // namespace spaces
