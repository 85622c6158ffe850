// Standard Base64 (RFC 4648 alphabet, "=" padding), shared by the whole core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace base64 {

std::string encode(std::span<const uint8_t> bytes);

// Characters that encode gives for n bytes.
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }
// encode's text written to out (encoded_size(bytes.size()) characters). The encodings of pieces
// whose lengths are multiples of 3 put side by side are the encoding of the whole.
void encode_to(std::span<const uint8_t> bytes, char* out);

// Strict decoding: only the standard alphabet, length a multiple of 4, padding only at the end
// (at most two "="), and the unused bits of the last character zero. Anything else is an error
// naming the offending position.
[[nodiscard]] shell::Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace base64
