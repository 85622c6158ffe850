// The bridge between a page and the native side: the injected script, the messages it posts,
// the page origin that may use it, and the scripts that carry answers and events back.
//
// Page to native: a JSON text {"id": <positive integer>, "cmd": "<command>", "args": {...}}
// posted to the script message handler "talvo", with an optional "bytes" list of pieces. Native to
// page: window.__TALVO_BRIDGE__.__answer(id, ok, value) and window.__TALVO_BRIDGE__.__event(name,
// payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.h"
#include "shell/json.h"
#include "shell/result.h"

namespace shell {
class App;
}

namespace shell::bridge {

// The script message handler's name.
inline constexpr const char* kHandlerName = "talvo";
// The shell's own page origins: the custom scheme the pages are served from, and the HTTPS
// form of the same host that the policy names beside it.
inline constexpr const char* kScheme = "talvo-app";
inline constexpr const char* kOrigin = "talvo-app://localhost";
inline constexpr const char* kHttpsOrigin = "https://talvo-app.localhost";

// The injected script for a window label (the compiled-in template with the label filled in).
std::string init_script(std::string_view label);

// True when a page URI belongs to the shell's own origin (scheme and host exactly, then the
// end, a path, a query or a fragment).
bool is_own_origin(std::string_view uri);

// The URL of a page path inside the own origin ("/overlay" → "talvo-app://localhost/overlay").
std::string page_url(std::string_view path);

struct Message {
  uint64_t id = 0;
  std::string cmd;
  json args = json::object();
  // The bytes beside the arguments, as a list of pieces (shell/bridge_endpoints.h); null when
  // the message carries none.
  json bytes;
};

// Parses one posted message. The failure carries the id when the text had a usable one, so
// the caller can still reject that call.
struct ParseError {
  std::string message;
  uint64_t id = 0;  // 0: no id to answer
};
std::expected<Message, ParseError> parse_message(std::string_view text);

// A posted message that runs nothing: the page is answered with `answer` when there is an id to
// answer, and the shell logs `log`.
struct Refusal {
  uint64_t id = 0;  // 0: no id to answer
  std::string answer;
  std::string log;
};
// Takes one message a view posted; `page_uri` is the page the view shows (none when it shows
// none). Only the own page origin is served: a message from any other page is refused, and
// answered when it parses. A message that does not parse is refused with the id it carries.
std::expected<Message, Refusal> receive(std::optional<std::string_view> page_uri,
                                        std::string_view text);

// Hands a received call of `window` to the application, which answers it through `responder`
// exactly once (also when the handler throws, or when there is no application yet). Any thread.
void dispatch(App* app, std::string window, Message message, const Responder& responder);

// The JSON text of a value as the scripts carry it. Strings of plain printable ASCII (a
// recording's Base64, say) are copied as they are rather than escaped character by character;
// invalid UTF-8 from native strings is replaced.
std::string to_json_text(const json& value);
// True when a string needs no escaping in JSON: printable ASCII without quote or backslash.
bool is_plain_text(std::string_view s);

// The script that settles call `id` on the page.
std::string answer_script(uint64_t id, const Result<json>& result);
// The same from the answer's JSON text (to_json_text of the value or of the failure text).
std::string answer_script_for_text(uint64_t id, bool ok, std::string_view text);
// The script that settles call `id` with the answer's JSON text as a string, which the page
// parses (JSON.parse): a large answer, or one whose member `key` is held as `held` ("" and 0
// when none). `text` is valid UTF-8, as to_json_text writes it.
std::string answer_text_script(uint64_t id, bool ok, std::string_view text, std::string_view key,
                               uint64_t held);
// Appends `text` (valid UTF-8) as a string literal that JavaScript and JSON read alike: quotes,
// backslashes and control characters escaped, everything else as it is.
void append_string_literal(std::string& out, std::string_view text);
// The script that hands an event to the page's listeners.
std::string event_script(std::string_view event, const json& payload);

}  // namespace shell::bridge
