#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell {
// Objects keep their keys in insertion order: command results and event payloads are written
// with their keys in the order the pages expect.
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;

// JSON from outside the process (a page, a socket, a file, the network) is bounded before a
// value is built: copying, comparing or writing out a value recurses once per level, so a value
// nested a hundred thousand levels deep would overflow the stack.
inline constexpr size_t kMaxJsonDepth = 128;

struct JsonLimits {
  size_t max_bytes = 1 << 20;
  size_t max_depth = kMaxJsonDepth;
};

// Checks the size and the nesting depth of a JSON text without parsing it (brackets inside
// strings do not count). The failure is "JSON text is larger than N bytes" or "JSON nested
// deeper than N levels".
[[nodiscard]] Status check_json_bounds(std::string_view text, JsonLimits limits);

// The failure of parse_outside_json for text that is not JSON.
inline constexpr std::string_view kNotValidJson = "not valid JSON";

// The text with every lone UTF-16 surrogate escape (a "\uD800" without its pair, as
// JSON.stringify writes a lone surrogate of a JavaScript string) replaced by "\uFFFD", or
// nothing when there is none. Same length: each replaced escape is six characters as before.
[[nodiscard]] std::optional<std::string> replace_lone_surrogates(std::string_view text);

// The one door for JSON text from outside the process (a page, a socket, a file, the network):
// bounded first (check_json_bounds), lone surrogate escapes taken as U+FFFD so that no text is
// lost over one broken character, then parsed; malformed text fails with kNotValidJson. The
// callback, when given, is nlohmann's parser callback.
[[nodiscard]] Result<json> parse_outside_json(std::string_view text, JsonLimits limits,
                                              const json::parser_callback_t& callback = nullptr);
}  // namespace shell
