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

// Strict decoding: only the standard alphabet, length a multiple of 4, padding only at the end
// (at most two "="), and the unused bits of the last character zero. Anything else is an error
// naming the offending position.
[[nodiscard]] shell::Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace base64
