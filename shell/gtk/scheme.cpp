/*
 * Each request is sorted in a fixed order: a URI outside the own origin is refused, an endpoint
 * path goes to the bridge with the label of the asking window, and any other path is looked up in
 * the embedded assets. A refusal or a caught exception finishes the request with a "not found"
 * error, so the page's load does not hang.
 */
#include "shell/gtk/scheme.h"

#include <libsoup/soup.h>

#include "shell/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/bridge_endpoints.h"
#include "shell/glib_handle.h"
#include "shell/gtk/bridge_endpoints.h"
#include "shell/log.h"

namespace shell::gtk {
namespace {

auto logger() { return log::get("shell::gtk"); }

}  // namespace

void serve_scheme(WebKitURISchemeRequest* request, App& app, WindowHost& host,
                  const std::function<std::string(WebKitWebView*)>& window_of) {
  auto fail_request = [request](const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  };
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !bridge::is_own_origin(uri)) return fail_request("not an application page");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Tested before the assets, so the endpoints answer even when the application has none
    // embedded.
    if (path && bridge::is_endpoint_path(path)) {
      return serve_bridge_endpoint(app, host, request,
                                   window_of(webkit_uri_scheme_request_get_web_view(request)));
    }
    const auto& context = app.context();
    if (!context.assets) return fail_request("no embedded assets");
    auto answer = assets::serve(*context.assets, path ? path : "", context.csp);
    if (!answer) {
      logger()->error("serving {} failed: {}", uri, answer.error());
      return fail_request(answer.error());
    }
    // The bytes point into this heap string instead of copying it. The free function deletes it
    // with the last reference, which the stream may hold after this function has returned.
    auto* body = new std::string(std::move(answer->body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    // The length comes from the bytes, as answer->body has been moved from.
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->mime.c_str());
    // An empty policy sends no header at all, which leaves the page unrestricted by one.
    if (!answer->csp.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", answer->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& e) {
    fail_request(e.what());
  }
}

}  // namespace shell::gtk
