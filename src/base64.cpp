/*
 * Converts bytes to Base64 text and back, with both lookup tables built at compile time from one
 * alphabet string. encode takes three bytes at a time as two 12-bit halves, then finishes one or
 * two left-over bytes with padding. decode maps each character back through the reverse table and
 * reports bad input as a failed result.
 */
#include "src/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of the alphabet, indexed by byte value: 'A' gives 0, '/' gives 63, and -1 marks every
// other byte, '=' included.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Two output characters for every 12-bit group: one lookup and one 2-byte store instead of two
// of each; the encoder spends most of its time here on long recordings.
struct PairTable {
  std::array<char, 8192> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      // For i = 65 both halves are 1, so the pair is "BB".
      chars[size_t(2 * i)] = kAlphabet[i >> 6];
      chars[size_t(2 * i + 1)] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8, and none
  // give 0.
  out.resize((bytes.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  char* dst = out.data();
  const uint8_t* src = bytes.data();
  const char* pairs = kPairs.chars.data();
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    std::memcpy(dst + o, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + o + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One left-over byte 0x4D gives v = 0x4D0000, so the indexes are 19 and 16 and the text is
    // "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

shell::Result<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return shell::fail(fmt::format("Invalid input length: {}", text.size()));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is counted in the final group only; an '=' elsewhere meets -1 in the table and
    // fails.
    if (last) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t d = kTable[static_cast<uint8_t>(text[i + k])];
      if (d < 0) {
        return shell::fail(fmt::format("Invalid symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<uint8_t>(text[i + k])), i + k));
      }
      v |= uint32_t(d) << (18 - 6 * k);
    }
    // "TR==" is refused: 'R' is 17, which leaves 0x1000 in the low 16 bits that no output byte
    // carries.
    if (pad == 2 && (v & 0xFFFF) != 0) return shell::fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(text[i + 1])), i + 1));
    if (pad == 1 && (v & 0xFF) != 0) return shell::fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(text[i + 2])), i + 2));
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace base64
