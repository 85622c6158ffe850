// The embedded web assets: a table of brotli-compressed files generated at build time from
// the web build's output, looked up by exact key, and how a page request is answered from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/result.h"

namespace shell::assets {

// One generated record. The table is sorted by key, so lookup is a binary search for the exact key.
struct Entry {
  std::string_view key;
  const unsigned char* data;
  size_t size;      // compressed bytes
  size_t raw_size;  // bytes once decompressed
};

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(std::span<const Entry> sorted) : entries_(sorted) {}
  std::optional<std::string> get(std::string_view key) const override;
  bool contains(std::string_view key) const override { return find(key) != nullptr; }
  std::vector<std::string> keys() const override;
  // Decompresses a key's block; a block that fails to decompress is an error.
  [[nodiscard]] Result<std::string> load(std::string_view key) const;

 private:
  const Entry* find(std::string_view key) const;
  std::span<const Entry> entries_;
};

// The key that answers a request path: the path, the path + ".html", the path +
// "/index.html", and "/index.html" last. An empty path stands for "index.html".
std::string resolve_key(const AssetSource& assets, std::string_view path);

// The content type of a key, from its extension.
std::string content_type(std::string_view key);

struct Response {
  std::string key;
  std::string body;
  std::string mime;
  std::string csp;  // set for HTML answers only
};
// Answers a page request: resolve, decompress, type, and the policy for HTML.
[[nodiscard]] Result<Response> serve(const AssetSource& assets, std::string_view path,
                                     std::string_view csp);

}  // namespace shell::assets
