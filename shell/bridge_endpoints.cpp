#include "shell/bridge_endpoints.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "shell/app.h"
#include "shell/bridge.h"

namespace shell::bridge {
namespace {

std::string random_ticket() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for a ticket");
    }
    got += size_t(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

EndpointAnswer refusal(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

std::string invoke_answer(const Result<json>& result) {
  return fmt::format("{{\"ok\":{},\"value\":{}}}", result ? "true" : "false",
                     result ? to_json_text(*result) : to_json_text(json(result.error())));
}

}  // namespace

bool is_endpoint_path(std::string_view path) { return path.starts_with(kEndpointPrefix); }

std::string AnswerTickets::issue(const std::string& window, std::string text) {
  std::string ticket = random_ticket();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.issued > kTicketLifetime; });
  entries_[ticket] = Entry{window, std::move(text), now};
  return ticket;
}

Result<std::string> AnswerTickets::redeem(std::string_view window, std::string_view ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end() || it->second.window != window) return fail("no such answer");
  std::string text = std::move(it->second.text);
  entries_.erase(it);
  return text;
}

void AnswerTickets::clear(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.window == window; });
}

size_t AnswerTickets::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string deliver_answer(AnswerTickets& tickets, const std::string& window, uint64_t id,
                           const Result<json>& result) {
  std::string text = result ? to_json_text(*result) : to_json_text(json(result.error()));
  const char* ok = result ? "true" : "false";
  if (text.size() <= kInlineAnswerLimit) {
    return fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answer({},{},{});", id,
                       ok, text);
  }
  const std::string ticket = tickets.issue(window, std::move(text));
  return fmt::format(
      "window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerTicket({},{},\"{}\");", id, ok,
      ticket);
}

void serve_endpoint(App& app, AnswerTickets& tickets, EndpointRequest request,
                    std::function<void(EndpointAnswer)> finish) {
  if (request.window.empty() || !is_own_origin(request.page_uri)) {
    return finish(refusal(403, "bridge endpoints serve only the application's own pages"));
  }
  if ((request.origin && *request.origin != kOrigin) ||
      (request.referer && !is_own_origin(*request.referer))) {
    return finish(refusal(403, "bridge endpoints serve only the application's own page origin"));
  }
  const std::string_view rest = std::string_view(request.path).substr(kEndpointPrefix.size());
  if (rest.starts_with("answer/")) {
    if (request.method != "GET") return finish(refusal(405, "an answer is fetched with GET"));
    auto text = tickets.redeem(request.window, rest.substr(7));
    if (!text) return finish(refusal(404, text.error()));
    return finish({200, "application/json", std::move(*text)});
  }
  if (rest != "invoke") return finish(refusal(404, "no such bridge endpoint"));
  if (request.method != "POST") return finish(refusal(405, "a call is posted"));
  const size_t end = request.body.find('\n');
  if (end == std::string::npos) {
    return finish(refusal(400, "a call is its message, a line feed and its bytes"));
  }
  auto message = parse_message(std::string_view(request.body).substr(0, end));
  if (!message) return finish(refusal(400, message.error().message));
  request.body.erase(0, end + 1);
  Invoke call{std::move(request.window), std::move(message->cmd), std::move(message->args),
              Responder([finish](Result<json> r) {
                finish({200, "application/json", invoke_answer(r)});
              }),
              std::move(request.body)};
  Responder responder = call.responder;
  try {
    app.handle_invoke(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

}  // namespace shell::bridge
