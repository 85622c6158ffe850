// The shell's own scheme (talvo-app://localhost): the application's pages from the embedded
// assets under their content policy, and the bridge's endpoints.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/window.h"

namespace shell {
class App;
}

namespace shell::gtk {

// Answers one request of the scheme. `window_of` names the window that shows a view ("" when
// none of the application's windows does). Main thread.
void serve_scheme(WebKitURISchemeRequest* request, App& app, WindowHost& host,
                  const std::function<std::string(WebKitWebView*)>& window_of);

}  // namespace shell::gtk
