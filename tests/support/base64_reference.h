// A plain one-character-at-a-time Base64 encoder to hold the fast paths against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Packs up to three bytes into 24 bits, first byte highest, and writes four 6-bit digits, with '='
// for missing bytes. The single byte 0x4D gives digits 19 and 16, so "TQ=="; empty input gives "".
inline std::string reference_base64(const std::vector<uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

}  // namespace test_support
