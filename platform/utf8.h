// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) for the core and the
// platform layer:
// validation, the error text, lossy decoding, encoding one scalar value, and white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// The first invalid sequence: where it starts and how many bytes form its maximal invalid part
// (0: an incomplete sequence at the end).
struct Fault {
  size_t index;
  size_t length;
};
std::optional<Fault> first_fault(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return !first_fault(bytes); }

// The fault described ("invalid utf-8 sequence of 1 bytes from index 0"); nullopt when valid.
std::optional<std::string> error_text(std::string_view bytes);

// Each maximal invalid part replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the encoding of a scalar value.
void append(std::string& out, char32_t c);

// Decodes the scalar value at `i` of valid UTF-8 and advances `i`.
char32_t next(std::string_view valid, size_t& i);

// The Unicode White_Space property, and valid UTF-8 text trimmed or split by it.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view valid);
std::string_view trim_end_white_space(std::string_view valid);
std::vector<std::string_view> split_white_space(std::string_view valid);

}  // namespace utf8
