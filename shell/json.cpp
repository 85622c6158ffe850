/*
 * Prepares JSON text for the parser and runs it. Two flat scans come first, one for the limits and
 * one for surrogate escapes; both only track whether they are inside a string, and leave it to the
 * parser to judge whether the text is well formed.
 */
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
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and a bracket after it is still not counted.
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
        // A surplus closing bracket must not wrap the unsigned depth; the parser refuses such text
        // later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int escape_unit(std::string_view text, size_t at) {
  // The length test comes first because callers may pass an `at` beyond the end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escape_unit(text, i);
    if (unit < 0) {
      // Stepping over both characters keeps an escaped backslash followed by a plain "uD800" from
      // being read as a surrogate escape.
      ++i;  // a two-character escape (or a malformed one, which the parser refuses)
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escape_unit(text, i + 6);
      // After a high surrogate without its low half only the first escape is replaced; the next
      // one is examined on its own, as it may start a whole pair.
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 5;
      continue;
    }
    // The copy is made at the first replacement. `i` fits both texts because a replacement keeps
    // the length.
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return out;
}

Result<json> parse_outside_json(std::string_view text, JsonLimits limits,
                                const json::parser_callback_t& callback) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  const auto replaced = replace_lone_surrogates(text);
  // The false turns exceptions off: malformed text gives a discarded value instead.
  json doc = json::parse(replaced ? std::string_view(*replaced) : text, callback, false);
  if (doc.is_discarded()) return fail(std::string(kNotValidJson));
  return doc;
}

}  // namespace shell
