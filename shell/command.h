// Command calls from the pages: the one-shot answer channel and the request the shell hands to
// the application's handler and the plug-ins (their arguments are checked with shell/args.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/args.h"
#include "shell/json.h"
#include "shell/result.h"

namespace shell {

// Answers one call exactly once; later answers are ignored. Copies share the one channel.
// Safe on any thread: the window host marshals the answer to the page.
class Responder {
 public:
  using Sink = std::function<void(Result<json>)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(json value) const { answer(std::move(value)); }
  void reject(std::string message) const { answer(fail(std::move(message))); }
  void answer(Result<json> result) const;
  bool answered() const;

 private:
  struct Channel {
    Sink sink;
    std::atomic<bool> used{false};
  };
  std::shared_ptr<Channel> channel_;
};

// One call as it reaches the shell.
struct Invoke {
  std::string window;   // label of the calling window
  std::string command;  // "paste_text", "plugin:sql|select", ...
  json args = json::object();
  Responder responder;
  // Raw bytes the page sent beside the arguments (a request body posted to the bridge's invoke
  // endpoint instead of Base64 inside them); a command that takes none ignores them.
  std::optional<std::string> bytes;
};

// Checks a call's arguments; on a failure answers the call with the argument error and returns
// false.
[[nodiscard]] bool accept_args(const Invoke& call, std::span<const ArgSpec> specs);

}  // namespace shell
