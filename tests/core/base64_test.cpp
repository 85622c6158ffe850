#include <gtest/gtest.h>

#include "src/base64.h"

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsTheRfcVectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : rows) {
    EXPECT_EQ(base64::encode(bytes(plain)), coded);
    auto d = base64::decode(coded);
    ASSERT_TRUE(d.has_value()) << coded;
    EXPECT_EQ(*d, bytes(plain));
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  EXPECT_EQ(*base64::decode(base64::encode(all)), all);
}

TEST(Base64, StrictDecodingRefusesEverythingElse) {
  for (const char* bad : {"A", "AA", "AAA", "Zg", "Zg=", "Zm9=v", "Zg==Zg==", "=AAA", "A===", "Zh==",
                          "Zm9vYg=", "Zm-v", "Zm_v", "Zm9v\n", " Zm9v", "Zm\0v", "Zm9vY===", "Zm9vYm=="}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(base64::decode(std::string_view("Zm\0v", 4)).has_value());
}

}  // namespace
