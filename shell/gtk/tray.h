// The tray icon on Linux: a StatusNotifier item through libayatana-appindicator3.
#pragma once

#include <memory>
#include <string>

#include "shell/result.h"
#include "shell/tray.h"

namespace shell::gtk {

// Main thread. `identifier` names the private folder the icon image is written to.
[[nodiscard]] Result<std::shared_ptr<Tray>> make_tray(TrayConfig config,
                                                      const std::string& identifier);

}  // namespace shell::gtk
