#include "platform/base64.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <array>
#include <cstring>

#include "platform/cpu.h"

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The same as unsigned values for the quick decoding loop: 0x80 for a character outside.
constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kValues = make_values();

// Two output characters for every 12-bit group: one lookup and one 2-byte store instead of two
// of each; the encoder spends most of its time here on long recordings.
struct PairTable {
  std::array<char, 8192> chars{};
  constexpr PairTable() {
    for (size_t i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// AVX2: 24 input bytes give 32 characters per step. The 32-byte load starts 4 bytes early so that
// the lower lane holds bytes 0..11 at offsets 4..15 and the upper lane bytes 12..23 at 0..11; a
// shuffle spreads every 3 bytes over 4, two multiplies move the 6-bit groups into place, and a
// table maps each group to its character. Returns the input bytes consumed (a multiple of 3).
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* src, size_t n, char* dst) {
  if (n < 6 + 28) return 0;
  const __m256i shuffle = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // Start after two scalar groups so the early load stays inside the input.
  size_t i = 6;
  for (; i + 28 <= n; i += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i - 4));
    in = _mm256_shuffle_epi8(in, shuffle);
    __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                    _mm256_set1_epi32(0x04000040));
    __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                    _mm256_set1_epi32(0x01000010));
    __m256i groups = _mm256_or_si256(hi, lo);
    __m256i index = _mm256_subs_epu8(groups, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(groups, _mm256_set1_epi8(25)));
    __m256i chars = _mm256_add_epi8(groups, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 3 * 4), chars);
  }
  return i;
}

void encode_scalar(const uint8_t* src, size_t from, size_t to, char* dst) {
  const char* pairs = kPairs.chars.data();
  for (size_t i = from; i < to; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    size_t o = i / 3 * 4;
    std::memcpy(dst + o, pairs + size_t{2} * (v >> 12), 2);
    std::memcpy(dst + o + 2, pairs + size_t{2} * (v & 0xFFF), 2);
  }
}

}  // namespace

void encode_to(std::span<const uint8_t> bytes, char* dst) {
  const uint8_t* src = bytes.data();
  const size_t whole = bytes.size() / 3 * 3;
  size_t done = cpu::features().avx2 ? encode_avx2(src, bytes.size(), dst) : 0;
  if (done > 0) encode_scalar(src, 0, 6, dst);  // the two groups before the first vector step
  encode_scalar(src, done, whole, dst);
  size_t i = whole, o = whole / 3 * 4;
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    dst[o++] = kAlphabet[v >> 18];
    dst[o++] = kAlphabet[(v >> 12) & 63];
    dst[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[o++] = '=';
  }
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Every character is written: no zero fill first (3.8 MB for a 90 s recording). The callback
  // returns the size wanted: the library may pass it more room than was asked for.
  const size_t size = encoded_size(bytes.size());
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    encode_to(bytes, p);
    return size;
  });
  return out;
}

std::string encode_url(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

namespace {

// The careful decoding of the groups from `i` on (the last one with its padding), naming the
// first offending position; the bytes go to out from `o` on. The count written in all.
platform::Result<size_t> decode_rest(std::string_view text, size_t i, uint8_t* out, size_t o) {
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t d = kTable[static_cast<uint8_t>(text[i + k])];
      if (d < 0) {
        return platform::fail(fmt::format("Invalid symbol {}, offset {}.",
                                          static_cast<unsigned>(static_cast<uint8_t>(text[i + k])),
                                          i + k));
      }
      v |= uint32_t(d) << (18 - 6 * k);
    }
    if (pad == 2 && (v & 0xFFFF) != 0)
      return platform::fail(fmt::format("Invalid last symbol {}, offset {}.",
                                        static_cast<unsigned>(static_cast<uint8_t>(text[i + 1])),
                                        i + 1));
    if (pad == 1 && (v & 0xFF) != 0)
      return platform::fail(fmt::format("Invalid last symbol {}, offset {}.",
                                        static_cast<unsigned>(static_cast<uint8_t>(text[i + 2])),
                                        i + 2));
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (pad < 2) out[o++] = static_cast<uint8_t>(v >> 8);
    if (pad < 1) out[o++] = static_cast<uint8_t>(v);
  }
  return o;
}

// One decoder for both results: Out is std::vector<uint8_t> or std::string.
template <class Out>
platform::Result<Out> decode_into(std::string_view text) {
  if (text.size() % 4 != 0)
    return platform::fail(fmt::format("Invalid input length: {}", text.size()));
  Out out(max_decoded_size(text.size()), typename Out::value_type{});
  auto n = decode_to(text, reinterpret_cast<uint8_t*>(out.data()));
  if (!n) return platform::fail(n.error());
  out.resize(*n);
  return out;
}

// AVX2: 32 characters give 24 bytes per step (the nibble-table method of Muła and Lemire). Two
// tables indexed by each character's low and high nibble share a bit only for a character
// outside the alphabet; the high nibble (and whether the character is '/') picks the offset that
// turns the character into its 6-bit value; two multiply-adds put four values into three bytes.
// Returns the characters consumed (a multiple of 32, at most n): it stops before a step that
// holds a character outside the alphabet, which the scalar loops then name.
__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t* s, size_t n, uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  // Within each dword: the three bytes of the 24-bit value, highest first; then the two lanes'
  // twelve bytes side by side.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(in, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(in, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

}  // namespace

platform::Result<size_t> decode_to(std::string_view text, uint8_t* out) {
  if (text.size() % 4 != 0)
    return platform::fail(fmt::format("Invalid input length: {}", text.size()));
  // Every group but the last: 32 characters a step with AVX2, then four lookups a group; a
  // group with a character outside the alphabet ends the quick loops, and the careful one names
  // it.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t quick = text.empty() ? 0 : text.size() - 4;
  size_t i = cpu::features().avx2 ? decode_avx2(s, quick, out) : 0;
  size_t o = i / 4 * 3;
  for (; i < quick; i += 4, o += 3) {
    const uint32_t a = kValues[s[i]], b = kValues[s[i + 1]], c = kValues[s[i + 2]],
                   d = kValues[s[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) break;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[o] = static_cast<uint8_t>(v >> 16);
    out[o + 1] = static_cast<uint8_t>(v >> 8);
    out[o + 2] = static_cast<uint8_t>(v);
  }
  return decode_rest(text, i, out, o);
}

platform::Result<std::vector<uint8_t>> decode(std::string_view text) {
  return decode_into<std::vector<uint8_t>>(text);
}

platform::Result<std::string> decode_string(std::string_view text) {
  return decode_into<std::string>(text);
}

}  // namespace base64
