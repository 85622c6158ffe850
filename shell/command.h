// Command calls from the pages: the one-shot answer channel, the argument types of the command
// tables and their decoding, and the request the shell hands to the application's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/json.h"
#include "shell/result.h"

namespace shell {

// Answers one call exactly once; later answers are ignored. Copies share the one channel.
// Safe on any thread: the backend marshals the answer to the page.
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

enum class ArgType { String, OptString, Bool, Float64, U16, U32, U64, Record };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Checks every argument of a command against its spec before the command runs. The message
// names the key and the command.
[[nodiscard]] Status check_args(std::string_view command, std::span<const ArgSpec> specs,
                                const json& args);

// Typed reads of arguments that check_args has accepted.
class Args {
 public:
  explicit Args(const json& object) : object_(&object) {}
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double f64(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  const json& record(std::string_view key) const;

 private:
  const json& at(std::string_view key) const;
  const json* object_;
};

// One call as it reaches the shell.
struct Invoke {
  std::string window;   // label of the calling window
  std::string command;  // "paste_text", "plugin:sql|select", ...
  json args = json::object();
  Responder responder;
};

}  // namespace shell
