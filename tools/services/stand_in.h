// Shared pieces of the local stand-ins (product API server, identity platform, local backend
// test double): bounded JSON, secure random tokens, answers, and the test control mounted under
// "/_stand-in/" that queues scripted answers, records every request and resets the state.
// Development and test tools only; nothing here is linked into the application.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace stand_in {

using nlohmann::ordered_json;

// The page origin of the application's web views; the identity stand-in answers its
// cross-origin requests.
inline constexpr const char* kPageOrigin = "talvo-app://localhost";
// Prefix of the test-control paths.
inline constexpr const char* kControlPrefix = "/_stand-in";

// Outside JSON, parsed with a size and nesting limit; nullopt when it is not JSON or too large.
[[nodiscard]] std::optional<ordered_json> parse_json(std::string_view text,
                                                     size_t max_bytes = 1u << 20,
                                                     int max_depth = 32);

// `bytes` bytes from the system's secure random source, as base64url without padding.
[[nodiscard]] std::string random_token(size_t bytes = 32);
// SHA-256 digest (32 raw bytes).
[[nodiscard]] std::string sha256(std::string_view data);

void json_answer(httplib::Response& res, int status, const ordered_json& body);
void text_answer(httplib::Response& res, int status, std::string text);

// Ends the connection that carried `req` without writing an answer (the peer sees the
// connection closed, as after a dropped network).
void drop_connection(const httplib::Request& req);

// application/x-www-form-urlencoded fields of a request body (a repeated key keeps its last).
[[nodiscard]] std::map<std::string, std::string> form_fields(const std::string& body);

// The bearer token of a request, or "" when it carries none.
[[nodiscard]] std::string bearer_token(const httplib::Request& req);

// The name=value pairs of a Cookie header, in order; a piece without "=" is left out.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> cookie_pairs(
    std::string_view header);

// One scripted answer for the next call of an endpoint.
struct Scripted {
  std::optional<int> status;        // answer with this status instead of the endpoint's own
  std::optional<std::string> body;  // and this body (a JSON value is sent as JSON)
  std::string content_type;         // default: JSON for a JSON body, else text/plain
  std::map<std::string, std::string> headers;
  int delay_ms = 0;                   // wait before answering (or closing)
  bool close = false;                 // close the connection without an answer
  std::optional<std::string> text;    // recognised text of a dictation or command
  std::optional<std::string> result;  // the output text of a command
  ordered_json fields;                // further fields merged into the endpoint's JSON answer

  // A scripted status, body or close replaces the endpoint's handling entirely.
  bool replaces_answer() const { return close || status.has_value() || body.has_value(); }
};

// Reads one scripted answer from its JSON form; the error names the bad key.
[[nodiscard]] std::optional<Scripted> scripted_from_json(const ordered_json& j, std::string& error);

// An endpoint handler; `script` is the scripted answer of this call that kept the endpoint's
// own handling (only `text`, `result`, `fields`, `delay_ms` set), or null.
using Handler =
    std::function<void(const httplib::Request&, httplib::Response&, const Scripted* script)>;

// The test control of one service. Every request to a routed endpoint is recorded (secrets
// replaced by labels); when the service runs in test mode, "/_stand-in/script",
// "/_stand-in/requests" and "/_stand-in/reset" are served, otherwise those paths do not exist.
class TestControl {
 public:
  // Names a secret (a token, a code) for the request log: e.g. "access-3"; "" when unknown.
  using Labeller = std::function<std::string(const std::string& secret)>;

  TestControl(httplib::Server& server, bool enabled, Labeller labeller);

  bool enabled() const { return enabled_; }

  // Registers an endpoint: records the request, applies a scripted answer, else runs `handler`.
  void route(const std::string& method, const std::string& pattern, Handler handler);
  // Registers a further control path under "/_stand-in" (only in test mode).
  void control_route(const std::string& method, const std::string& sub,
                     httplib::Server::Handler handler);
  // Runs at every reset, after the control's own state is cleared.
  void on_reset(std::function<void()> fn) { resets_.push_back(std::move(fn)); }
  void reset();

  // Queues answers for the next calls of METHOD PATH (method "" matches any).
  void queue(const std::string& method, const std::string& path, std::vector<Scripted> answers);
  // The recorded requests, oldest first, optionally only those of one path and method.
  ordered_json requests(const std::string& path = "", const std::string& method = "") const;

 private:
  // The next scripted answer of METHOD PATH; `queue_method` tells which queue it came from.
  std::optional<Scripted> take(const std::string& method, const std::string& path,
                               std::string& queue_method);
  ordered_json describe(const httplib::Request& req) const;
  ordered_json redact_json(const ordered_json& j) const;
  std::string label(const std::string& secret) const;

  httplib::Server& server_;
  bool enabled_;
  Labeller labeller_;
  std::vector<std::function<void()>> resets_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> queues_;
  std::vector<ordered_json> log_;
  uint64_t seq_ = 0;
};

// A state kept across restarts in one file that only its owner may read (it holds issued
// tokens). save() takes the snapshot under the file's lock, so that of changes saved from
// several threads at once the newest snapshot is the one written last.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The stored state; nullopt when there is none or it is not JSON. A file that others could
  // read (an earlier version wrote it so) is made its owner's only.
  [[nodiscard]] std::optional<nlohmann::json> load() const;
  // Writes what `snapshot` gives, whole or not at all (a temporary file renamed over the
  // file); answers the failure, or "".
  [[nodiscard]] std::string save(const std::function<nlohmann::json()>& snapshot);

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

// Binds `server` to 127.0.0.1:`port` (0: any free port). False when the port is taken.
[[nodiscard]] bool bind_loopback(httplib::Server& server, int& port);
// Runs the accept loop of a bound server on a new thread and returns once it is running, so a
// stop() that follows is never lost (httplib ignores a stop before its loop has started).
[[nodiscard]] std::thread serve(httplib::Server& server);

}  // namespace stand_in
