#include "shell/gtk/bridge_endpoints.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <memory>

#include "shell/bridge.h"
#include "shell/glib_handle.h"
#include "shell/gtk/compat.h"
#include "shell/log.h"
#include "shell/trace.h"

namespace shell::gtk {
namespace {

auto logger() { return log::get("shell::gtk"); }

// The whole body of a request (WebKit hands it over as a stream of what it already holds).
std::string read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return out;
  constexpr size_t kChunk = size_t(1) << 20;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + kChunk);
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream.get(), out.data() + at, kChunk, nullptr, &error);
    const GErrorPtr owned_error(error);
    if (n <= 0) {
      out.resize(at);
      if (error) logger()->warn("reading a bridge request's body failed: {}", error->message);
      return out;
    }
    out.resize(at + size_t(n));
  }
}

}  // namespace

WebKitURISchemeResponse* scheme_response(std::string body, int status, const std::string& type) {
  auto* owned = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get())));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  return response;
}

// A string handed over without a copy, with its terminating NUL. It must be valid UTF-8 without
// a NUL inside.
GVariant* string_variant(std::string text) {
  const size_t length = text.size() + 1;
  auto* owned = new std::string(std::move(text));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->c_str(), length, [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  return g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes.get(), TRUE);
}

void deliver_answer(WebKitWebView* view, bridge::HeldValues* held, std::string_view window,
                    uint64_t id, Result<json> result) {
  // The largest string member of an object answer (a recording's Base64), when it is large,
  // stays here: the page reads it only if something asks for it, or sends it on by its id.
  std::string key;
  uint64_t held_id = 0;
  if (held && result && result->is_object()) {
    json::iterator largest = result->end();
    for (auto it = result->begin(); it != result->end(); ++it) {
      if (it.value().is_string() &&
          (largest == result->end() || it.value().get_ref<const std::string&>().size() >
                                           largest.value().get_ref<const std::string&>().size()))
        largest = it;
    }
    if (largest != result->end()) {
      auto& text = largest.value().get_ref<std::string&>();
      if (text.size() > bridge::kInlineAnswerLimit) trace("answer_on_main");
      if (text.size() > bridge::kInlineAnswerLimit && bridge::is_plain_text(text)) {
        key = largest.key();
        held_id = held->hold(window, std::move(text));
        largest.value() = nullptr;  // keeps the member's place among the others
      }
    }
  }
  if (held_id) trace("held_made", long(held_id));
  std::string text =
      result ? bridge::to_json_text(*result) : bridge::to_json_text(json(result.error()));
  if (text.size() <= bridge::kInlineAnswerLimit) {
    if (key.empty()) {
      return compat::run_script(view, bridge::answer_script_for_text(id, bool(result), text));
    }
    trace("answer_script");
    return compat::run_script(
        view, fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerText({},{},{},"
                          "{},{});",
                          id, result ? 1 : 0, bridge::to_json_text(json(text)),
                          bridge::to_json_text(json(key)), held_id));
  }
  // Function arguments reach the page as string values: no script source to parse. The texts
  // are valid UTF-8 without NUL (JSON replaces invalid bytes and escapes control characters).
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(double(id)));
  g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_double(result ? 1 : 0));
  g_variant_builder_add(&args, "{sv}", "text", string_variant(std::move(text)));
  g_variant_builder_add(&args, "{sv}", "key", string_variant(std::move(key)));
  g_variant_builder_add(&args, "{sv}", "held", g_variant_new_double(double(held_id)));
  compat::call_function(view, bridge::kLargeAnswerFunction, g_variant_builder_end(&args));
}

void serve_bridge_endpoint(App& app, WindowHost& host, WebKitURISchemeRequest* request,
                           std::string window) {
  bridge::EndpointRequest in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  in.path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) in.origin = origin;
    if (const char* referer = soup_message_headers_get_one(headers, "Referer"))
      in.referer = referer;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  in.page_uri = page ? page : "";
  in.window = std::move(window);
  if (in.method == "POST") in.body = read_body(request);

  // Held until the answer comes, which may be from another thread: finished on the main one.
  const std::shared_ptr<WebKitURISchemeRequest> held(
      GObjectPtr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
  auto finish = [held](bridge::EndpointAnswer answer) {
    GObjectPtr<WebKitURISchemeResponse> response(
        scheme_response(std::move(answer.body), answer.status, answer.content_type));
    webkit_uri_scheme_request_finish_with_response(held.get(), response.get());
  };
  bridge::serve_endpoint(app, std::move(in), [&host, finish](bridge::EndpointAnswer answer) {
    if (answer.status != 200) logger()->warn("bridge endpoint refused: {}", answer.body);
    if (host.on_main_thread()) return finish(std::move(answer));
    host.post([finish, answer = std::move(answer)]() mutable { finish(std::move(answer)); });
  });
}

}  // namespace shell::gtk
