// The menu-bar tray: the icon with "Open Talvo" and "Quit", and bringing "main" back.
#pragma once

#include <string>

#include "shell/result.h"
#include "shell/tray.h"

namespace shell {
class App;
}

namespace tray {

inline constexpr const char* kTrayId = "talvo-tray";
inline constexpr const char* kTooltip = "Talvo — voice typing";

// Builds the icon once; the shell keeps it. Main thread.
[[nodiscard]] shell::Status install(shell::App& app);
// Shows, unminimizes and focuses "main", rebuilding it from its definition when it is gone.
void focus_main(shell::App& app);
void handle_menu_event(shell::App& app, const std::string& id);
void handle_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace tray
