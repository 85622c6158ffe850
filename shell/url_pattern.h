// URL scopes of the HTTP plug-in: URL patterns in the URL Pattern syntax as the permission sets
// write them ("http://localhost:*/*", "https://api.example.com/*"), matched against the URL as
// libcurl parses it, so that what is checked is exactly what the request would reach.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "shell/result.h"

using CURLU = struct Curl_URL;  // libcurl's URL handle, without its header

namespace shell {

// A request URL split by libcurl's parser. Only "http" and "https" URLs parse.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses keep their brackets
  uint16_t port = 0;   // the effective port (the scheme's default when none is written)
  bool default_port = true;
  bool userinfo = false;  // the URL carries a user name or password
  std::string path;
  std::string text;  // the URL as libcurl writes it back

  // The parsed handle itself: the request is made from it, never from a second parse.
  std::shared_ptr<CURLU> handle;
};

[[nodiscard]] Result<ParsedUrl> parse_url(std::string_view url);

// One pattern: scheme and host exact (host "*" for any), port "*" for any, a number, or absent
// for the scheme's default port only; the path is a glob in which "*" matches any run.
class UrlPattern {
 public:
  [[nodiscard]] static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(const ParsedUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_;
};

// Allowed and denied patterns: a URL is in scope when an allowed pattern matches, no denied one
// does, and it carries no user name or password.
struct UrlScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
  bool allows(const ParsedUrl& url) const;
  // From the list of pattern texts of allowed URLs.
  [[nodiscard]] static Result<UrlScope> from_allowed(const std::vector<std::string>& patterns);
};

}  // namespace shell
