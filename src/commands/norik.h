// The loopback sign-in: a one-shot HTTP listener on 127.0.0.1 that receives the identity
// platform's redirect with the authorisation code, and the pieces it is built from.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/clock.h"
#include "shell/json.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace commands {

// One cancel flag shared by norik_loopback_authorize (clears it when a sign-in starts, polls it
// while waiting) and norik_cancel_loopback (sets it).
struct NorikAuthCancel {
  std::atomic<bool> cancelled{false};
};

struct NorikLoopbackAuthorizeRequest {
  std::string base_url;
  std::string client_id;
  std::string code_challenge;
  std::string state;
  std::optional<std::string> scope;
  std::optional<std::string> provider_hint;
};

struct NorikLoopbackAuthorizeResult {
  std::string code;
  std::string state;
  std::string redirect_uri;
};

// The command's `request` argument: an object with the keys baseUrl, clientId, codeChallenge,
// state, scope, providerHint (other keys ignored) or an array of exactly these six values.
[[nodiscard]] shell::Result<NorikLoopbackAuthorizeRequest> decode_norik_request(
    const shell::json& value);
shell::json to_json(const NorikLoopbackAuthorizeResult& result);
inline constexpr shell::FieldSchema kLoopbackResultFields[] = {
    {"code", "string"}, {"state", "string"}, {"redirectUri", "string"}};
inline constexpr shell::Schema kLoopbackResultSchema{
    "LoopbackResult", "The authorisation code and state the loopback sign-in received.",
    kLoopbackResultFields};

struct LoopbackTiming {
  std::chrono::milliseconds deadline{600'000};    // from the moment the browser was asked to open
  std::chrono::milliseconds accept_sleep{50};     // while no connection waits
  std::chrono::milliseconds read_timeout{5'000};  // per accepted connection
};

inline constexpr size_t kLoopbackReadLimit = 8192;
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// The whole exchange, on a blocking-pool thread: listen, open the browser, wait for the
// callback, answer it, show the main window. The listener is closed before it returns. The
// deadline and the read timeout are measured by `clock` (tests reach them at once).
[[nodiscard]] shell::Result<NorikLoopbackAuthorizeResult> run_norik_loopback_authorize(
    shell::App& app, const NorikLoopbackAuthorizeRequest& request, NorikAuthCancel& cancel,
    shell::Clock& clock = shell::clock(), const LoopbackTiming& timing = {});

[[nodiscard]] shell::Result<std::string> build_norik_authorize_url(
    const NorikLoopbackAuthorizeRequest& request, std::string_view redirect_uri);

// Starts the opener tool with the URL, without waiting and without a shell.
[[nodiscard]] shell::Status open_external_url(const std::string& url);

struct LoopbackCallback {
  enum class Kind { NotCallback, Failure, Malformed, Success };
  Kind kind = Kind::NotCallback;
  std::string message;  // Failure and Malformed
  std::string code;     // Success
  std::string state;    // Success
};
// Reads the first line of a request against the expected state.
LoopbackCallback parse_loopback_callback(std::string_view line, std::string_view expected_state);

// The HTTP answer with its page; `status` is the status line's text ("200 OK").
std::string loopback_response(std::string_view status, std::string_view title,
                              std::string_view message);
std::string loopback_success_response();
std::string loopback_failure_response();
std::string loopback_not_found_response();

}  // namespace commands
