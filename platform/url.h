// URLs as the URL standard parses and serialises them: absolute URLs only (no base URL, no
// international domain names), and the application/x-www-form-urlencoded encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace url {

struct Url {
  std::string scheme;
  bool special = false;
  bool has_host = false;
  std::string username, password, host;
  std::optional<uint16_t> port;
  std::string path;  // serialised, "/a/b" (or an opaque path)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string serialize() const;
};

// Parses an absolute URL; the message says why it does not parse ("empty host").
[[nodiscard]] platform::Result<Url> parse(std::string_view input);
// The application/x-www-form-urlencoded byte serializer.
std::string form_encode(std::string_view bytes);
// Appends name=value pairs to a URL's query, each side form-encoded.
void append_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);
// Reads a query as form-urlencoded pairs (percent escapes and "+" decoded, then UTF-8 with
// replacement).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace url
