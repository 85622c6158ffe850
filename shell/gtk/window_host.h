// The GTK 3 + WebKitGTK 4.1 window host: real windows with one web view each (shell/gtk/window),
// pages served from the embedded assets under the shell's own scheme (shell/gtk/scheme), the
// bridge, and GTK's main loop. No GTK header here.
#pragma once

#include <memory>

#include "shell/result.h"
#include "shell/window.h"

namespace shell::gtk {

struct Options {
  // Lets WebKitWebDriver drive the web views. Only for the explicit test option.
  bool automation = false;
  // WebKit's mock microphone answers the page's microphone requests (the simulated desktop,
  // whose devices are native and out of the web view's sight).
  bool mock_microphone = false;
};

// Initialises GTK on the calling thread, which becomes the main thread. Fails without a display.
[[nodiscard]] Result<std::unique_ptr<WindowHost>> create_window_host(Options options);

}  // namespace shell::gtk
