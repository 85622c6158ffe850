/*
 * Converts bytes to Base64 and back, three bytes to four characters at a time, through a 24-bit
 * number. Both directions use the same alphabet, from which the decoder derives its reverse table
 * at compile time. The decoder accepts only the padded form that the encoder writes, and gives an
 * empty string for empty input.
 */
#include "shell/base64.h"

#include <array>
#include <cstdint>

namespace shell {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended where char is signed,
    // which would spill into the other bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One byte is left over: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // Each character's value, -1 for what is not in the alphabet.
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  const size_t pad =
      in.empty() ? 0 : (in.back() == '=') + (in.size() >= 2 && in[in.size() - 2] == '=');
  std::string out(in.size() / 4 * 3 - pad, '\0');
  char* dst = out.data();
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const size_t p = last ? pad : 0;
    uint32_t n = 0;
    int bad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k < 4 - p ? kValue[uint8_t(in[i + k])] : 0;
      // Valid values are 0 to 63 and an invalid one is -1, so a single bad character leaves bad
      // negative.
      bad |= v;
      n = (n << 6) | uint32_t(v & 63);
    }
    if (bad < 0) return std::nullopt;  // "=" before the end is no alphabet character either
    *dst++ = char(n >> 16);
    if (p < 2) *dst++ = char((n >> 8) & 255);
    if (p < 1) *dst++ = char(n & 255);
    // The bits that padding drops must be zero: "TQ==" decodes to "M", while "TR==" leaves 0x1000
    // in the low bits and is refused.
    if ((p == 1 && (n & 255)) || (p == 2 && (n & 0xFFFF))) return std::nullopt;  // non-canonical
  }
  return out;
}

}  // namespace shell
