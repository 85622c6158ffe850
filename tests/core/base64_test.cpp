/*
 * Checks base64 encoding and strict decoding from several sides. Small fixed tables pin the known
 * answers and the refusals, and a separate reference encoder judges longer data, so that a mistake
 * shared by the encoder and the decoder cannot hide in a round trip. The later tests damage one
 * character of a valid text and expect the error to name its value and offset. All input is
 * computed by fixed formulas, so a failure repeats exactly.
 */
#include "platform/base64.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/base64_reference.h"

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsTheRfcVectors) {
  // The rows cover every remainder of the length by three. "foob" leaves one byte over and ends in
  // "==", "fooba" leaves two and ends in "=", and "foobar" needs no padding.
  const std::pair<const char*, const char*> rows[] = {{"", ""},
                                                      {"f", "Zg=="},
                                                      {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},
                                                      {"foob", "Zm9vYg=="},
                                                      {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : rows) {
    EXPECT_EQ(base64::encode(bytes(plain)), coded);
    auto d = base64::decode(coded);
    ASSERT_TRUE(d.has_value()) << coded;
    EXPECT_EQ(*d, bytes(plain));
    // "?" is not among the plain texts, so a failed decode cannot pass as a match.
    EXPECT_EQ(base64::decode_string(coded).value_or("?"), plain);
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  EXPECT_EQ(*base64::decode(base64::encode(all)), all);
}

TEST(Base64, StrictDecodingRefusesEverythingElse) {
  // Beside wrong lengths, misplaced padding, white space and the URL alphabet, two rows have bits
  // left over. In "Zh==" the h stands for 33, binary 100001, but only its top two bits belong to
  // the byte; the rest must be zero, as in "Zg==". As a C string "Zm\0v" ends at its zero, so here
  // it tests the unpadded "Zm".
  for (const char* bad : {"A", "AA", "AAA", "Zg", "Zg=", "Zm9=v", "Zg==Zg==", "=AAA",
                          "A===", "Zh==", "Zm9vYg=", "Zm-v", "Zm_v", "Zm9v\n", " Zm9v", "Zm\0v",
                          "Zm9vY===", "Zm9vYm=="}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
    EXPECT_FALSE(base64::decode_string(bad).has_value()) << bad;
  }
  // The explicit length keeps the zero byte inside the text, which the list above cannot do.
  EXPECT_FALSE(base64::decode(std::string_view("Zm\0v", 4)).has_value());
}

// Tokens: "-" and "_" for "+" and "/", and no padding.
TEST(Base64, UrlAlphabetWithoutPadding) {
  // The last three rows need the two changed characters. The bytes fb ff split into 111110, 111111
  // and 1111 filled up with 00, that is 62, 63 and 60: "-_8".
  const std::pair<std::string_view, const char*> rows[] = {{"", ""},
                                                           {"f", "Zg"},
                                                           {"fo", "Zm8"},
                                                           {"foo", "Zm9v"},
                                                           {"\xfb\xff", "-_8"},
                                                           {"\xfb\xef\xbe", "----"},
                                                           {"\xff\xff\xff", "____"}};
  for (auto [plain, coded] : rows) EXPECT_EQ(base64::encode_url(plain), coded);
}

}  // namespace

namespace {

using test_support::reference_base64;

TEST(Base64, EveryLengthMatchesTheReferenceAcrossTheVectorPath) {
  std::vector<uint8_t> data(10'000);
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed; the unsigned overflow is well defined. The
  // byte is taken from bit 16 upwards because the low bits of such a generator repeat after a
  // short cycle.
  for (auto& b : data) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  // The runs 33 to 35 and 57 to 59 each go through all three remainders, so the tail after the
  // long steps is met in every form.
  for (size_t n : {0, 1, 2, 3, 33, 34, 35, 57, 58, 59, 60, 100, 255, 256, 1000, 9999, 10'000}) {
    std::vector<uint8_t> part(data.begin(), data.begin() + long(n));
    auto coded = base64::encode(part);
    // The reference judges the encoder; the decoder is then checked against the original bytes.
    ASSERT_EQ(coded, reference_base64(part)) << n;
    ASSERT_EQ(*base64::decode(coded), part) << n;
  }
}

// Every short length: the text leaves the string's small buffer in this range, where the
// library may hand the callback more room than was asked for.
TEST(Base64, EveryShortLengthIsExactlyTheEncodedText) {
  for (size_t n = 0; n <= 64; ++n) {
    std::vector<uint8_t> part(n);
    for (size_t i = 0; i < n; ++i) part[i] = uint8_t(i * 37 + 11);
    const auto coded = base64::encode(part);
    // The size is checked on its own: spare room left at the end of the string would show here.
    // For 64 bytes it is 22 groups of 4, or 88.
    EXPECT_EQ(coded.size(), base64::encoded_size(n)) << n;
    EXPECT_EQ(coded, reference_base64(part)) << n;
  }
}

}  // namespace

namespace {

// A character outside the alphabet anywhere in a long text is named with its offset, and a
// text decoded in place gives the bytes decode gives.
TEST(Base64, DecodingNamesTheFirstBadCharacterAtEveryOffset) {
  // 60 bytes give exactly 80 characters and no padding, so every offset holds a character of the
  // alphabet.
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 53 + 7);
  const std::string coded = base64::encode(data);
  // The buffer is sized by the upper bound before decoding; the count returned then cuts it to the
  // bytes really written.
  std::vector<uint8_t> out(base64::max_decoded_size(coded.size()));
  auto n = base64::decode_to(coded, out.data());
  ASSERT_TRUE(n.has_value());
  out.resize(*n);
  EXPECT_EQ(out, data);
  for (size_t at = 0; at < coded.size(); ++at) {
    std::string bad = coded;
    // The code of '*' is 42, the number in the expected error.
    bad[at] = '*';
    auto d = base64::decode(bad);
    ASSERT_FALSE(d.has_value()) << at;
    EXPECT_EQ(d.error(), "Invalid symbol 42, offset " + std::to_string(at) + ".") << at;
  }
}

// Every byte value in place of a character, early and late in a long text (where the vector
// path decodes): the alphabet's 64 decode to what they stand for, every other value is named.
TEST(Base64, EveryByteValueIsJudgedByTheAlphabet) {
  // 120 bytes give 160 characters without padding. Each of the three offsets therefore holds a
  // full six bits, and even "=" there is just a bad symbol.
  std::vector<uint8_t> data(120);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 29 + 3);
  const std::string coded = base64::encode(data);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t at : {size_t{5}, size_t{66}, size_t{150}}) {
    for (int c = 0; c < 256; ++c) {
      std::string text = coded;
      text[at] = char(c);
      auto d = base64::decode(text);
      // The view does not include the literal's closing zero, so byte 0 counts as outside the
      // alphabet.
      if (alphabet.find(char(c)) != std::string_view::npos) {
        ASSERT_TRUE(d.has_value()) << c << " at " << at;
        // Encoding again must give the changed text back, which proves the new character was
        // decoded to its own value.
        EXPECT_EQ(base64::encode(*d), text) << c << " at " << at;
      } else {
        ASSERT_FALSE(d.has_value()) << c << " at " << at;
        // c is formatted as an int, so bytes from 128 up are expected as 128 to 255 and not as
        // negative numbers.
        EXPECT_EQ(d.error(), fmt::format("Invalid symbol {}, offset {}.", c, at));
      }
    }
  }
}

}  // namespace
