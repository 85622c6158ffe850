// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) for the core and the
// platform layer:
// validation, the error text, lossy decoding, and encoding one scalar value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace utf8
