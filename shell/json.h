#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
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

// Parses JSON text from outside the process within the limits; malformed text fails with
// "not valid JSON". The callback, when given, is nlohmann's parser callback.
[[nodiscard]] Result<json> parse_outside_json(std::string_view text, JsonLimits limits,
                                              const json::parser_callback_t& callback = nullptr);
}  // namespace shell
