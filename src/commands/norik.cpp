// The loopback sign-in over POSIX sockets.
#include "src/commands/norik.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/opener.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "shell/handle.h"
#include "shell/html.h"
#include "src/lifecycle.h"
#include "src/log_targets.h"
#include "src/secrets.h"

namespace commands {
namespace {

using shell::json;
using TimePoint = shell::Clock::time_point;

// Takes the error number as a value because later library calls may overwrite errno. On Linux, 98
// gives "Address already in use (os error 98)".
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The first four fields are required; the last two may be absent and then become empty optionals
// in the decoded request.
constexpr shell::ArgSpec kRequestFields[] = {
    {"baseUrl", shell::ArgType::String},
    {"clientId", shell::ArgType::String},
    {"codeChallenge", shell::ArgType::String},
    {"state", shell::ArgType::String},
    {"scope", shell::ArgType::String, shell::kOptional},
    {"providerHint", shell::ArgType::String, shell::kOptional}};

// A socket or connection, closed when it goes out of scope.
using Fd = shell::UniqueFd;

// Failures to write an answer are ignored; a peer that went away raises no signal.
void write_answer(int fd, const std::string& bytes) {
  // send may take only part of the bytes, so done records how far the answer has got and the loop
  // continues from there.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // An interrupted send has written nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// An accepted connection that has not yet sent its request line. It owns its descriptor, so
// erasing the entry closes the connection, and an entry whose descriptor was reset is waiting to
// be erased.
struct Pending {
  Fd fd;
  TimePoint read_until;
};

}  // namespace

// The braces fill the struct by position. Several members are strings, so a swapped pair would
// compile unnoticed; keep the order in step with the struct.
shell::Result<NorikLoopbackAuthorizeRequest> decode_norik_request(const json& value) {
  auto fields = shell::check_record("norik_loopback_authorize", "request", kRequestFields, value);
  if (!fields) return shell::fail(fields.error());
  shell::Args in(*fields);
  return NorikLoopbackAuthorizeRequest{in.str("baseUrl"),       in.str("clientId"),
                                       in.str("codeChallenge"), in.str("state"),
                                       in.opt_str("scope"),     in.opt_str("providerHint")};
}

json to_json(const NorikLoopbackAuthorizeResult& r) {
  json out = json::object();
  out["code"] = r.code;
  out["state"] = r.state;
  out["redirectUri"] = r.redirect_uri;
  return out;
}

// redirect_uri must already contain the real port, so this can run only after the listener is
// bound.
shell::Result<std::string> build_norik_authorize_url(const NorikLoopbackAuthorizeRequest& request,
                                                     std::string_view redirect_uri) {
  // White space goes first, then trailing slashes, so a base ending in "/auth// " leads to
  // "/auth/oauth/authorize" without doubled slashes.
  std::string_view base = utf8::trim_white_space(request.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto parsed = url::parse(std::string(base) + "/oauth/authorize");
  if (!parsed) return shell::fail("invalid Norik base URL: " + parsed.error());
  // S256 is fixed, so the caller must supply the hashed challenge and not the plain verifier. The
  // state is trimmed here, and the later comparison trims its expected value in the same way;
  // trimming only one side would make a padded state fail.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", std::string(utf8::trim_white_space(request.client_id))},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_challenge", std::string(utf8::trim_white_space(request.code_challenge))},
      {"code_challenge_method", "S256"},
      {"state", std::string(utf8::trim_white_space(request.state))},
      {"prompt", "login"},
  };
  // A missing or blank value leaves the key out altogether, so the server does not see an empty
  // parameter.
  auto optional = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    auto t = utf8::trim_white_space(*v);
    if (!t.empty()) pairs.emplace_back(key, std::string(t));
  };
  optional("scope", request.scope);
  optional("provider_hint", request.provider_hint);
  url::append_pairs(*parsed, pairs);
  return parsed->serialize();
}

// Success means only that the opener reported no error; whether the user signs in is known from
// the callback alone.
shell::Status open_external_url(const std::string& target) {
  if (auto s = platform::opener().open_detached(target); !s)
    return shell::fail("open Norik sign-in in browser: " + s.error());
  return {};
}

// Sorts one request line into four outcomes, which decide whether the caller keeps waiting or ends
// the sign-in. Lines that are not GET requests or name another path get the default result.
LoopbackCallback parse_loopback_callback(std::string_view line, std::string_view expected_state) {
  using Kind = LoopbackCallback::Kind;
  auto words = utf8::split_white_space(line);
  if (words.size() < 2 || words[0] != "GET") return {};
  std::string_view target = words[1];
  // A browser normally sends just a path and query, so "/x?code=1" gets a scheme and host in front
  // to make it a full URL for the parser. A target that is already absolute is parsed as it
  // stands.
  std::string full = target.starts_with("http://") || target.starts_with("https://")
                         ? std::string(target)
                         : "http://127.0.0.1" + std::string(target);
  auto parsed = url::parse(full);
  if (!parsed) return {Kind::Malformed, "parse Norik loopback callback: " + parsed.error()};
  // The path is compared before the query is looked at, so an icon request, for example, cannot be
  // taken for a failed sign-in.
  if (parsed->path != kCallbackPath) return {};
  std::optional<std::string> code, state, error;
  // Unknown names are skipped, and if a name is repeated the last value wins.
  for (auto& [name, value] : url::form_decode(parsed->query.value_or(""))) {
    if (name == "code")
      code = std::move(value);
    else if (name == "state")
      state = std::move(value);
    else if (name == "error")
      error = std::move(value);
  }
  // Tested first, so the server's own reason is reported even when it sent no code or state.
  if (error) return {Kind::Failure, "Norik OAuth error: " + *error};
  // Ties the code to the sign-in started here. A missing state counts as a mismatch.
  if (!state || *state != expected_state) return {Kind::Failure, "Norik OAuth state mismatch"};
  if (!code || code->empty())
    return {Kind::Failure, "Norik OAuth callback did not include an authorization code"};
  return {Kind::Success, {}, std::move(*code), std::move(*state)};
}

// Builds the whole HTTP answer, headers and page. The status text also chooses the mark and the
// hint, so it must begin with its number.
std::string loopback_response(std::string_view status, std::string_view title,
                              std::string_view message) {
  bool ok = status.starts_with("200");
  std::string hint =
      ok ? "<p class=\"hint\">Если Talvo не открылась автоматически, нажмите "
           "<a href=\"talvo://auth/complete\">здесь</a>.</p>"
         : "<p class=\"hint\">Закройте эту вкладку и попробуйте войти еще раз из Talvo.</p>";
  // The text is a fmt format string, which is why the braces of the style sheet are doubled. Title
  // and message are escaped on insertion; the hint goes in as it is because it contains markup of
  // its own.
  std::string body = fmt::format(
      "<!doctype html>\n"
      "<html lang=\"ru\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0}</title>\n"
      "<style>\n"
      ":root {{ color-scheme: light dark; font-family: Inter, ui-sans-serif, system-ui, "
      "-apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; background: #0f1117; "
      "color: #f5f7fb; }}\n"
      "body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; "
      "background: #0f1117; }}\n"
      "main {{ width: min(100% - 32px, 520px); border: 1px solid rgba(255, 255, 255, 0.12); "
      "border-radius: 18px; background: rgba(20, 23, 32, 0.92); box-shadow: 0 24px 80px "
      "rgba(0, 0, 0, 0.35); padding: 36px; text-align: center; }}\n"
      ".mark {{ width: 56px; height: 56px; margin: 0 auto 22px; border-radius: 16px; display: "
      "grid; place-items: center; background: #6d73ff; color: white; font-size: 30px; "
      "font-weight: 800; }}\n"
      "h1 {{ margin: 0 0 12px; font-size: clamp(28px, 6vw, 42px); line-height: 1.05; "
      "letter-spacing: 0; }}\n"
      "p {{ margin: 0; color: rgba(245, 247, 251, 0.72); font-size: 16px; line-height: 1.55; }}\n"
      ".hint {{ margin-top: 18px; font-size: 13px; color: rgba(245, 247, 251, 0.55); }}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "<div class=\"mark\">{1}</div>\n"
      "<h1>{0}</h1>\n"
      "<p>{2}</p>\n"
      "{3}\n"
      "</main>\n"
      "</body>\n"
      "</html>\n",
      shell::html_escape(title), ok ? "✓" : "!", shell::html_escape(message), hint);
  // The length must be in bytes, which size() gives: a Cyrillic letter takes two bytes in UTF-8,
  // so a count of letters would cut the page short. The status goes into the header unescaped, so
  // pass fixed text only.
  return fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string loopback_success_response() {
  return loopback_response("200 OK", "Готово",
                           "Вход выполнен. Можно закрыть эту вкладку и вернуться в Talvo.");
}
// The page stays general; the exact reason goes to the application through the returned failure.
std::string loopback_failure_response() {
  return loopback_response("400 Bad Request", "Authorization failed",
                           "Return to Talvo and try signing in again.");
}
// Sent for requests to other paths, after which the sign-in goes on waiting.
std::string loopback_not_found_response() {
  return loopback_response("404 Not Found", "Not found",
                           "This local endpoint only handles the Norik callback.");
}

// Blocks its thread until a callback, an error, a cancellation or the deadline ends the sign-in.
// Each round accepts what is queued, reads the connections that are ready, drops the finished or
// expired ones, and sleeps only if nothing happened. The cancel flag is read but not cleared here,
// so one left set from before ends the new sign-in on its first round.
shell::Result<NorikLoopbackAuthorizeResult> run_norik_loopback_authorize(
    shell::App& app, const NorikLoopbackAuthorizeRequest& request, NorikAuthCancel& cancel,
    shell::Clock& clock, const LoopbackTiming& timing) {
  // 1-3: the listener on 127.0.0.1, a port of the system's choice. Closed by `listener` on every
  // return below, so no port stays open after a sign-in.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return shell::fail("bind Norik loopback callback: " + os_error(errno));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the system for a free port, and the loopback address means only this machine can
  // connect.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening starts before the browser is opened, so a callback that comes quickly waits in the
  // queue instead of being refused.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0)
    return shell::fail("bind Norik loopback callback: " + os_error(errno));
  // With a blocking listener, accept would hold the thread and neither the deadline nor a
  // cancellation would be noticed.
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return shell::fail("set loopback listener nonblocking: " + os_error(errno));
  // Replaces the zero port in addr with the one the system chose; the redirect address cannot be
  // built before this.
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return shell::fail("read loopback callback addr: " + os_error(errno));
  // The same string goes into the authorize URL and the result, because an OAuth server expects
  // the code exchange to repeat the redirect address. The port is in network byte order, hence
  // ntohs.
  std::string redirect_uri =
      fmt::format("http://127.0.0.1:{}{}", ntohs(addr.sin_port), kCallbackPath);

  // 4-5: the browser.
  auto authorize_url = build_norik_authorize_url(request, redirect_uri);
  if (!authorize_url) return shell::fail(authorize_url.error());
  if (auto opened = open_external_url(*authorize_url); !opened) return shell::fail(opened.error());

  // 6: the wait. Browsers open idle speculative connections next to the real one, so every
  // accepted connection waits for its request line and the first one to send is served; one
  // that sends nothing within the read timeout, or closes without sending, is dropped.
  std::string expected_state(
      utf8::trim_white_space(request.state));  // the state the browser was given
  // Counted from after the browser launch, so a slow launch does not use up the user's time.
  const auto deadline = clock.now() + timing.deadline;
  std::vector<Pending> pending;
  for (;;) {
    if (clock.now() >= deadline)
      return shell::fail("Norik sign-in timed out waiting for browser callback");
    if (cancel.cancelled.load()) return shell::fail("cancelled");

    // Set when a connection was accepted or had something to read; the next round then follows
    // without a sleep.
    bool busy = false;
    for (;;) {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // The queue is empty, which is the normal way out of this inner loop.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return shell::fail("accept Norik loopback callback: " + os_error(errno));
      }
      // Takes ownership at once, so the failure return below closes the connection.
      Fd conn(c);
      // Answers are written with plain send calls. On a nonblocking socket a full buffer would
      // make send fail, and write_answer would give up with the page half sent.
      int f = ::fcntl(c, F_GETFL);
      if (f < 0 || ::fcntl(c, F_SETFL, f & ~O_NONBLOCK) != 0)
        return shell::fail("set loopback stream blocking: " + os_error(errno));
      timeval tv{};
      // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
      tv.tv_sec = timing.read_timeout.count() / 1000;
      tv.tv_usec = (timing.read_timeout.count() % 1000) * 1000;
      (void)::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a failure is ignored
      pending.push_back({std::move(conn), clock.now() + timing.read_timeout});
      busy = true;
    }

    if (!pending.empty()) {
      std::vector<pollfd> fds;
      fds.reserve(pending.size());
      // Entry i here stands for pending[i], so nothing may be erased from pending until the loop
      // below is over; finished connections are only reset.
      for (const auto& p : pending) fds.push_back({p.fd.get(), POLLIN, 0});
      // The zero timeout makes poll return at once, so waiting is left to the clock at the end of
      // the round. A failed poll is negative and skips the loop.
      int ready = ::poll(fds.data(), fds.size(), 0);
      for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        // Hang-ups and errors count as ready too, so that recv reports them and the entry is
        // dropped now and not at its timeout.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        busy = true;
        int fd = pending[i].fd.get();
        char buffer[kLoopbackReadLimit];
        ssize_t n;
        do n = ::recv(fd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
        // A reset by the peer is treated like an ordinary close; any other read error ends the
        // sign-in.
        if (n < 0 && errno != ECONNRESET)
          return shell::fail("read Norik loopback callback: " + os_error(errno));
        if (n <= 0) {
          pending[i].fd.reset();  // closed without a request line: keep waiting
          continue;
        }
        // Invalid bytes are replaced before parsing. line is a view into text, so text must stay
        // alive and unchanged while line is used.
        std::string text = utf8::lossy(std::string_view(buffer, size_t(n)));
        std::string_view line = text;
        // Only the first line matters, so the headers are cut off. Without a line feed, all the
        // received text is used.
        if (auto lf = line.find('\n'); lf != std::string_view::npos) {
          line = line.substr(0, lf);
          if (line.ends_with('\r')) line.remove_suffix(1);
        }
        auto outcome = parse_loopback_callback(line, expected_state);
        switch (outcome.kind) {
          case LoopbackCallback::Kind::NotCallback:
            // Not the callback, so it is answered and closed while the real one is still awaited.
            write_answer(fd, loopback_not_found_response());
            pending[i].fd.reset();
            break;
          case LoopbackCallback::Kind::Malformed:
            // No page is sent in this case; the connection closes as pending is destroyed.
            return shell::fail(outcome.message);
          case LoopbackCallback::Kind::Failure:
            // The answer has to go out before the return, which closes the connection.
            write_answer(fd, loopback_failure_response());
            return shell::fail(outcome.message);
          case LoopbackCallback::Kind::Success:
            write_answer(fd, loopback_success_response());
            // Reached only on success, after the page is sent, so a slow window does not delay the
            // browser.
            lifecycle::show_main_window(app);
            return NorikLoopbackAuthorizeResult{std::move(outcome.code), std::move(outcome.state),
                                                redirect_uri};
        }
      }
      // The time is read again because serving may have taken a while. One sweep removes both the
      // reset entries and those past their read limit.
      const auto now = clock.now();
      std::erase_if(pending,
                    [&](const Pending& p) { return p.fd.get() < 0 || now >= p.read_until; });
    }
    // This pause also sets how late a new connection or a cancellation can be noticed when nothing
    // is going on.
    if (!busy) clock.sleep_for(timing.accept_sleep);
  }
}

}  // namespace commands
