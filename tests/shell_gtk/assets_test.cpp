/*
 * Tests how embedded web files are found, unpacked and given their headers, then checks the
 * generated context that carries the real ones. The fixture compresses a few short texts with
 * Brotli and builds a table whose entries point into those buffers. Tests wrap the table in
 * EmbeddedAssets and go through resolve_key, serve or get. The remaining tests need no fixture and
 * compare the generated files, content policy and plug-in settings with fixed expectations.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/context.h"
#include "shell/bridge.h"

namespace {

// Owns the bytes that an Entry only points to, so it must outlive the table.
struct Block {
  std::string key, raw, packed;
};

// The size variable works both ways: the encoder reads it as the buffer's capacity and overwrites
// it with the compressed length, to which the string is then cut.
std::string compress(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of the shape the generator writes (sorted by key).
class AssetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [key, raw] :
         std::vector<std::pair<std::string, std::string>>{{"/about.html", "<p>about</p>"},
                                                          {"/assets/app.css", "body{}"},
                                                          {"/assets/main.js", "console.log(1)"},
                                                          {"/docs/index.html", "<p>docs</p>"},
                                                          {"/index.html", "<html>root</html>"}}) {
      blocks_.push_back({key, raw, compress(raw)});
    }
    // A separate loop, because growing blocks_ moves its strings, and a short string keeps its
    // bytes inside itself. Pointers taken during the first loop could dangle.
    for (const auto& b : blocks_) {
      entries_.push_back({b.key, reinterpret_cast<const unsigned char*>(b.packed.data()),
                          b.packed.size(), b.raw.size()});
    }
  }
  std::vector<Block> blocks_;
  std::vector<shell::assets::Entry> entries_;
};

// "/about" is found by adding ".html" and "/docs" by adding "/index.html"; a path that finds
// nothing gets the root page. Paths are taken literally: letter case counts, "%2F" is not decoded
// and ".." is not resolved, so "/assets/../about.html" yields the root page. The explicit length
// 20 (15 + 1 + 4) keeps the zero byte and the ".png" after it in the string.
TEST_F(AssetTable, ResolvesInTheFourStepOrder) {
  shell::assets::EmbeddedAssets assets(entries_);
  struct Row {
    std::string path, key;
  } rows[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/overlay", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/main.js", "/assets/main.js"},
      {"/assets/MAIN.js", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/assets/../about.html", "/index.html"},
      {"/assets%2Fmain.js", "/index.html"},
      {std::string("/assets/main.js\0.png", 20), "/index.html"},
      {"assets/main.js", "/index.html"},
      {std::string(10000, '/'), "/index.html"},
  };
  for (const auto& r : rows) EXPECT_EQ(shell::assets::resolve_key(assets, r.path), r.key) << r.path;
}

// "/overlay" has no entry, so it also shows that the type and policy follow the file found, not
// the path asked for.
TEST_F(AssetTable, ServesDecompressedBytesWithTypeAndPolicyOnHtmlOnly) {
  shell::assets::EmbeddedAssets assets(entries_);
  auto page = shell::assets::serve(assets, "/overlay", "default-src 'self'");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "<html>root</html>");
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page->csp, "default-src 'self'");
  auto css = shell::assets::serve(assets, "/assets/app.css", "default-src 'self'");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_EQ(css->csp, "");
}

TEST_F(AssetTable, CorruptBlockFailsTheRequest) {
  // Index 4 is "/index.html", the last row of the sorted table. The damaged copy is a local
  // declared before the table, so it outlives the pointer placed in the entry.
  std::string broken = blocks_[4].packed;
  broken[broken.size() / 2] ^= 0x5a;
  broken.resize(broken.size() - 1);
  entries_[4].data = reinterpret_cast<const unsigned char*>(broken.data());
  entries_[4].size = broken.size();
  shell::assets::EmbeddedAssets assets(entries_);
  EXPECT_FALSE(shell::assets::serve(assets, "/", "x"));
  // contains looks only at the key, so a damaged file is still listed; the failure shows when get
  // unpacks it.
  EXPECT_TRUE(assets.contains("/index.html"));
  EXPECT_FALSE(assets.get("/index.html"));
}

// The extension is matched without regard to case, and a dot in a directory name does not count:
// "/dir.v1/file" has no extension.
TEST(ContentType, FollowsTheExtension) {
  struct Row {
    const char* key;
    const char* type;
  } rows[] = {{"/index.html", "text/html"},
              {"/assets/index-Bb3RRpg8.js", "text/javascript"},
              {"/assets/index-DNBGY6UM.css", "text/css"},
              {"/assets/f-latin-400-normal.woff2", "font/woff2"},
              {"/assets/f.woff", "font/woff"},
              {"/logo.SVG", "image/svg+xml"},
              {"/noext", "application/octet-stream"},
              {"/dir.v1/file", "application/octet-stream"}};
  for (const auto& r : rows) EXPECT_EQ(shell::assets::content_type(r.key), r.type) << r.key;
}

TEST(GeneratedContext, EmbedsEveryWebFileAndAnIndexPage) {
  auto c = config::generated_context();
  ASSERT_TRUE(c.assets);
  auto keys = c.assets->keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& k : keys) {
    EXPECT_TRUE(k.starts_with("/")) << k;
    EXPECT_TRUE(c.assets->get(k)) << k;
  }
  auto page = c.assets->get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\" lang=\"ru\"></div>"), std::string::npos);
}

// Builds a policy source from the exact bytes of the text. The 32-byte digest becomes 44 base64
// characters, so the result has 8 + 44 + 1 = 53; the 64-byte buffer also holds the closing zero
// that EVP_EncodeBlock adds.
std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, int(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

TEST(GeneratedContext, PolicyHasNineDirectivesAndTheInjectedScriptsHashes) {
  auto c = config::generated_context();
  std::vector<std::string> directives;
  for (size_t at = 0;;) {
    auto next = c.csp.find("; ", at);
    // For the last directive next is npos, and substr cuts the oversized length at the end of the
    // string.
    directives.push_back(c.csp.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 2;
  }
  ASSERT_EQ(directives.size(), 9u) << c.csp;
  std::string script_src = "script-src 'self'";
  // The hashes must appear in this label order. Changing a script's text changes its hash, so the
  // generated policy has to change with it.
  for (const char* label : {"main", "overlay"}) {
    auto hash = sha256_source(shell::bridge::init_script(label));
    EXPECT_EQ(hash.size(), 53u);
    script_src += " " + hash;
  }
  const std::vector<std::string> expected = {
      "default-src 'self'",
      script_src,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: asset: blob:",
      "font-src 'self' data:",
      "connect-src 'self' http://127.0.0.1:* http://localhost:* https: talvo-app://localhost "
      "https://talvo-app.localhost",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'"};
  EXPECT_EQ(directives, expected);
}

TEST(GeneratedContext, PluginSettings) {
  auto c = config::generated_context();
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], shell::json::array({"talvo"}));
  EXPECT_EQ(c.plugins["sql"]["preload"], shell::json::array({"sqlite:talvo.db"}));
  ASSERT_TRUE(c.plugins["updater"]["endpoints"].is_array());
  // A plug-in section added to the context must be counted here too.
  EXPECT_EQ(c.plugins.size(), 3u);
}

}  // namespace
