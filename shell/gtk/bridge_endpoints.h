// The GTK side of the bridge's large payloads (shell/bridge_endpoints.h): settles a call with
// its answer, and serves the invoke endpoint's scheme requests.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/bridge_endpoints.h"
#include "shell/window.h"

namespace shell::gtk {

// Settles call `id` on the view's page, which shows `window`: inline as script, or a large
// answer as the arguments of a function call; a large text member is held in `held` (when
// given) for the page. Main thread.
void deliver_answer(WebKitWebView* view, bridge::HeldValues* held, std::string_view window,
                    uint64_t id, Result<json> result);

// Serves a request whose path is an endpoint's; `window` is the label of the view that made it
// ("" when it is none of the application's windows). Main thread.
void serve_bridge_endpoint(App& app, WindowHost& host, WebKitURISchemeRequest* request,
                           std::string window);

// A scheme answer made from bytes the answer owns (no copy).
WebKitURISchemeResponse* scheme_response(std::string body, int status, const std::string& type);

}  // namespace shell::gtk
