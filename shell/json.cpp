#include "shell/json.h"

#include <fmt/format.h>

namespace shell {

Status check_json_bounds(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) {
    return fail(fmt::format("JSON text is larger than {} bytes", limits.max_bytes));
  }
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limits.max_depth) {
          return fail(fmt::format("JSON nested deeper than {} levels", limits.max_depth));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<json> parse_outside_json(std::string_view text, JsonLimits limits,
                                const json::parser_callback_t& callback) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  json doc = json::parse(text, callback, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  return doc;
}

}  // namespace shell
