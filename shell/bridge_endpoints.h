// The bridge's endpoints on the page origin, for payloads too large for script source:
//
//   GET  /__talvo__/answer/<ticket>  an answer larger than kInlineAnswerLimit, as its JSON text.
//        The call is settled with __answerTicket(id, ok, ticket) instead of __answer; the ticket
//        is unguessable, redeemed once, and only by the window whose call it answers.
//   POST /__talvo__/invoke           a call that carries raw bytes beside its arguments (a
//        request body): the message as the bridge posts it, a line feed, then the bytes. The
//        call goes through the same dispatch and permission checks as a posted message; the
//        response is {"ok": bool, "value": ...}.
//
// Both serve only the application's own pages: the calling view must show the own origin, and
// the request's Origin and Referer headers, when it has them, must name it. (WebKit sends an
// Origin only with a cross-origin request; the pages' own requests carry none.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.h"
#include "shell/result.h"

namespace shell {
class App;
}

namespace shell::bridge {

inline constexpr std::string_view kEndpointPrefix = "/__talvo__/";
// Answers up to this size go inline as script; larger ones (a recording of more than about
// three quarters of a second) by ticket. The page sends request bodies above the same size as
// bytes.
inline constexpr size_t kInlineAnswerLimit = 32 * 1024;
// A ticket that nobody redeems (its page went away) is dropped after this long.
inline constexpr std::chrono::seconds kTicketLifetime{120};

bool is_endpoint_path(std::string_view path);

// Answers kept for their window until it fetches them. Safe on any thread.
class AnswerTickets {
 public:
  // Keeps `text` for `window` and answers the ticket.
  std::string issue(const std::string& window, std::string text);
  // The text of a ticket issued to `window`, once; a second redemption, a ticket of another
  // window or an unknown ticket fails.
  Result<std::string> redeem(std::string_view window, std::string_view ticket);
  // Drops a window's tickets (its page was replaced).
  void clear(std::string_view window);
  size_t size() const;

 private:
  struct Entry {
    std::string window;
    std::string text;
    std::chrono::steady_clock::time_point issued;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The script that settles call `id` on the page: inline, or through a ticket when the answer is
// large.
std::string deliver_answer(AnswerTickets& tickets, const std::string& window, uint64_t id,
                           const Result<json>& result);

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
// thread (an invoke answers when its command does).
void serve_endpoint(App& app, AnswerTickets& tickets, EndpointRequest request,
                    std::function<void(EndpointAnswer)> finish);

}  // namespace shell::bridge
