#include "shell/gtk/bridge_endpoints.h"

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
  if (key.empty() && text.size() <= bridge::kInlineAnswerLimit)
    return compat::run_script(view, bridge::answer_script_for_text(id, bool(result), text));
  // A large answer, and one with a held member, go as their JSON text in a string, which the
  // page parses. (WebKit's function call with arguments,
  // webkit_web_view_call_async_javascript_function, would carry the text as an argument, but
  // WebKitGTK 2.50 keeps a copy of each string argument in this process for good: the heap
  // grew by 59 kB a call over 1000 calls with a 60 kB text, and stayed so when idle.)
  if (!key.empty()) trace("answer_script");
  compat::run_script(view, bridge::answer_text_script(id, bool(result), text, key, held_id));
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
