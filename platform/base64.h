// Base64 of the whole process (RFC 4648): the standard alphabet with "=" padding for recordings,
// HTTP bodies and update keys and signatures, and the URL alphabet without padding for tokens.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace base64 {

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The URL and file name alphabet ("-" and "_" for "+" and "/"), without padding.
std::string encode_url(std::string_view bytes);

// Characters that encode gives for n bytes.
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }
// encode's text written to out (encoded_size(bytes.size()) characters). The encodings of pieces
// whose lengths are multiples of 3 put side by side are the encoding of the whole.
void encode_to(std::span<const uint8_t> bytes, char* out);

// Strict decoding: only the standard alphabet, length a multiple of 4, padding only at the end
// (at most two "="), and the unused bits of the last character zero. Anything else is an error
// naming the offending position.
[[nodiscard]] platform::Result<std::vector<uint8_t>> decode(std::string_view text);
// The same, the bytes as a string.
[[nodiscard]] platform::Result<std::string> decode_string(std::string_view text);
// The most bytes a text of n characters decodes to.
constexpr size_t max_decoded_size(size_t n) { return n / 4 * 3; }
// decode's bytes written to out (room for max_decoded_size(text.size())); their count.
[[nodiscard]] platform::Result<size_t> decode_to(std::string_view text, uint8_t* out);

}  // namespace base64
