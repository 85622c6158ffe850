// Typed arguments of the pages' commands: what each command expects of its JSON argument object,
// the one check every command and plug-in runs before it acts, and typed reads of what passed.
// Every missing or wrongly typed argument gets the same wording:
//   invalid args `<key>` for command `<command>`: missing required key
//   invalid args `<key>` for command `<command>`: expected <type>, got <what the value is>
// where <key> is the path of the value ("clientConfig.url" inside an object argument).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/json.h"
#include "shell/result.h"

namespace shell {

enum class ArgType {
  String,
  Bool,
  Float64,
  U16,
  U32,
  U64,
  Object,       // a JSON object
  Record,       // a structure: a JSON object, or a list of its values in order
  List,         // a JSON array
  StringPairs,  // a list of [name, value] pairs of strings
  Any,          // any value
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;  // a missing key or null is accepted
};
inline constexpr bool kOptional = true;

// Checks every argument of `args` against its spec before the command runs; keys not named are
// ignored. `path` names the enclosing argument when `args` is a value inside one.
[[nodiscard]] Status check_args(std::string_view command, std::span<const ArgSpec> specs,
                                const json& args, std::string_view path = {});

// A Record argument as an object keyed by the fields' names (a list gives its values in the
// order of the fields and must have one value per field), each field checked.
[[nodiscard]] Result<json> check_record(std::string_view command, std::string_view path,
                                        std::span<const ArgSpec> fields, const json& value);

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
  // The value of an optional or Any argument; null when it is missing.
  const json& value(std::string_view key) const;

 private:
  const json& at(std::string_view key) const;
  const json* object_;
};

}  // namespace shell
