// The GTK side of the bridge's endpoints (shell/bridge_endpoints.h): reads a WebKit scheme
// request for them and finishes it with the answer on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/bridge_endpoints.h"
#include "shell/window.h"

namespace shell::gtk {

// Serves a request whose path is an endpoint's; `window` is the label of the view that made it
// ("" when it is none of the application's windows). Main thread.
void serve_bridge_endpoint(App& app, Backend& backend, bridge::AnswerTickets& tickets,
                           WebKitURISchemeRequest* request, std::string window);

// A scheme answer made from bytes the answer owns (no copy).
WebKitURISchemeResponse* scheme_response(std::string body, int status, const std::string& type);

}  // namespace shell::gtk
