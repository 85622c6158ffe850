// How large payloads cross the bridge without script source or Base64:
//
// - A large answer goes to the calling view as the arguments of a function call,
//   __answerText(id, ok, text, key, big), rather than as a script literal, which the page would
//   have to parse as source: `text` is the answer's JSON text, parsed on the page; when the
//   answer is an object whose largest string member is large (a recording's Base64), that
//   member goes as `big`, named by `key`, and stands as null in `text`.
// - A call that carries raw bytes beside its arguments (a request body) is posted to the page
//   origin's endpoint POST /__talvo__/invoke: the message as the bridge posts it, a line feed,
//   then the bytes. The call goes through the same dispatch and permission checks as a posted
//   message; the response is {"ok": bool, "value": ...}.
//
// The endpoint serves only the application's own pages: the calling view must be one of the
// application's windows showing the own origin, and the request's Origin and Referer headers,
// when it has them, must name it. (WebKit sends an Origin only with a cross-origin request; the
// pages' own requests carry none.)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace shell::bridge {

inline constexpr std::string_view kEndpointPrefix = "/__talvo__/";
// Answers up to this size go inline as script, larger ones (a recording of more than about
// three quarters of a second) as a function argument. The page sends request bodies above the
// same size as bytes.
inline constexpr size_t kInlineAnswerLimit = 32 * 1024;
// The body of the function that settles a call with a large answer; its arguments are `id`,
// `ok` (1 or 0), `text`, `key` and `big` (both "" when no member goes apart).
inline constexpr const char* kLargeAnswerFunction =
    "window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerText(id,ok,text,key,big);";

bool is_endpoint_path(std::string_view path);

struct EndpointRequest {
  std::string method;
  std::string path;
  std::optional<std::string> origin;   // the Origin header, when the request has one
  std::optional<std::string> referer;  // the Referer header, when the request has one
  std::string page_uri;                // the URI of the page shown in the calling view
  std::string window;                  // the calling view's window label; "" when none of ours
  std::string body;
};

struct EndpointAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Serves one request to the endpoint. `finish` runs exactly once, at once or later from any
// thread (a call answers when its command does).
void serve_endpoint(App& app, EndpointRequest request, std::function<void(EndpointAnswer)> finish);

}  // namespace shell::bridge
