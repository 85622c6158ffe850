// How large payloads cross the bridge without script source or Base64:
//
// - A large text member of an answer (a recording's Base64) stays in the shell: the answer the
//   page gets names it by a held id and stands as null in its place; the page's bridge puts a
//   getter there that fetches the text only when something reads it
//   (GET /__talvo__/held/<id>), and a call's bytes may name it instead of carrying it. The page
//   lets go of ids it no longer references (POST /__talvo__/release).
// - A large answer without such a member goes to the calling view as a script calling
//   __answerText(id, ok, text, key, held) with the answer's JSON text as a string, which the
//   page parses, rather than as the value's own script source.
// - A call's bytes (a request body) come as a list of pieces in the posted message, each
//   either Base64 or a held text (as it is, or decoded from Base64), when a held text is among
//   them; or else posted to the page origin's endpoint POST /__talvo__/invoke: the message as
//   the bridge posts it, a line feed, then the bytes. Such a call goes through the same dispatch
//   and permission checks as a posted message; the response is {"ok": bool, "value": ...}.
//
// The endpoints serve only the application's own pages: the calling view must be one of the
// application's windows showing the own origin, and the request's Origin and Referer headers,
// when it has them, must name it. (WebKit sends an Origin only with a cross-origin request; the
// pages' own requests carry none.) A window reaches only the texts held for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/huge_pages.h"
#include "shell/json.h"
#include "shell/result.h"

namespace shell {
class App;
}

namespace shell::bridge {

inline constexpr std::string_view kEndpointPrefix = "/__talvo__/";
// Answers up to this size go inline as script source, larger ones as their JSON text in a
// string; a text member above it is held. The page sends request bodies above the same size as
// bytes.
inline constexpr size_t kInlineAnswerLimit = size_t{32} * 1024;

// The texts held for the windows' pages, by id. A window keeps at most kMaxCount texts and
// kMaxBytes in all, always its newest: beyond that its oldest ones go. A page uses one
// recording at a time (a kept dictation reads its text when it is kept), and it releases what
// it no longer references only once its garbage collector has run, which may take long when
// the page allocates little. Any thread.
class HeldValues {
 public:
  static constexpr size_t kMaxCount = 4;
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  // Keeps a text for `window`'s page; its id (never 0).
  uint64_t hold(std::string_view window, std::string text);
  // The text, or null when `window` holds no such id.
  std::shared_ptr<const std::string> find(std::string_view window, uint64_t id) const;
  void release(std::string_view window, uint64_t id);
  size_t count(std::string_view window) const;

 private:
  struct Entry {
    std::string window;
    uint64_t id;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  uint64_t next_ = 1;
};

// The bytes a call's pieces make: a piece is a Base64 text, or {"held": id, "as": "text" |
// "base64"} (a text `window` holds, as its UTF-8 bytes or decoded from Base64). They are
// written into `room`'s memory when it holds enough.
Result<std::string> bytes_of_pieces(const HeldValues& held, std::string_view window,
                                    const json& pieces,
                                    huge_pages::Spare<std::string>* room = nullptr);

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

// Serves one request to the endpoints. `finish` runs exactly once, at once or later from any
// thread (a call answers when its command does).
void serve_endpoint(App& app, EndpointRequest request,
                    const std::function<void(EndpointAnswer)>& finish);

}  // namespace shell::bridge
