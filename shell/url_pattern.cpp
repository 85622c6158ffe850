/*
 * Splits a request URL with libcurl and decides whether it falls within a set of allowed and
 * denied patterns. parse_url() fills a ParsedUrl from one CURLU handle and stores that handle in
 * the result. UrlPattern::parse() cuts a pattern up by plain string searches, and matches()
 * compares the pieces with the ParsedUrl fields. Both sides put scheme and host in lower case, so
 * those comparisons can be exact. UrlScope::allows() combines the pattern answers.
 */
#include "shell/url_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/ascii.h"
#include "shell/curl_handle.h"
#include "shell/glob.h"

namespace shell {
namespace {

uint16_t default_port_of(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The part's text, when the URL has it.
std::optional<std::string> part_of(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  const CurlText owned(value);
  return std::string(value);
}

std::string get_part(CURLU* u, CURLUPart part) { return part_of(u, part).value_or(""); }

// Tells a part that is present but empty from one that is missing; get_part() returns an empty
// string for both.
bool has_part(CURLU* u, CURLUPart part) { return part_of(u, part).has_value(); }

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  // curl_url_set() reads a C string and would stop at a NUL, so the handle would hold a shorter
  // URL than the caller passed.
  if (url.find('\0') != std::string_view::npos) return fail(fmt::format("invalid URL {}", url));
  std::shared_ptr<CURLU> handle(curl_url(), FreeWith<curl_url_cleanup>{});
  if (!handle) return fail("out of memory");
  std::string text(url);
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail(fmt::format("invalid URL {}: {}", url, curl_url_strerror(rc)));
  }
  ParsedUrl out;
  out.scheme = ascii::lower(get_part(handle.get(), CURLUPART_SCHEME));
  if (out.scheme != "http" && out.scheme != "https") {
    return fail(fmt::format("invalid URL {}: unsupported scheme", url));
  }
  out.host = ascii::lower(get_part(handle.get(), CURLUPART_HOST));
  if (out.host.empty()) return fail(fmt::format("invalid URL {}: no host", url));
  out.userinfo =
      has_part(handle.get(), CURLUPART_USER) || has_part(handle.get(), CURLUPART_PASSWORD);
  out.port = default_port_of(out.scheme);
  if (auto port = get_part(handle.get(), CURLUPART_PORT); !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail(fmt::format("invalid URL {}: bad port", url));
    }
    out.port = static_cast<uint16_t>(value);
    out.default_port = out.port == default_port_of(out.scheme);
  }
  out.path = get_part(handle.get(), CURLUPART_PATH);
  out.text = get_part(handle.get(), CURLUPART_URL);
  out.handle = std::move(handle);
  return out;
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  UrlPattern p;
  p.text_ = std::string(pattern);
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return fail(fmt::format("invalid URL pattern {}", pattern));
  p.scheme_ = ascii::lower(std::string(pattern.substr(0, sep)));
  auto rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  p.path_ = slash == std::string_view::npos ? "/*" : std::string(rest.substr(slash));
  // The host ends at the port's colon (outside IPv6 brackets).
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  // In "[::1]" the last colon (index 2) lies before the bracket (index 4), so there is no port; in
  // "[::1]:80" the colon at 5 starts one.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    p.port_ = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    // "host:" is refused because an empty port_ means "default port only" to matches().
    if (p.port_.empty()) return fail(fmt::format("invalid URL pattern {}", pattern));
    if (p.port_ != "*" &&
        !std::all_of(p.port_.begin(), p.port_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(fmt::format("invalid URL pattern {}", pattern));
    }
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return fail(fmt::format("invalid URL pattern {}", pattern));
  }
  p.host_ = ascii::lower(std::string(authority));
  return p;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != scheme_) return false;
  if (host_ != "*" && url.host != host_) return false;
  if (port_.empty()) {
    // default_port is also true for a default port written out, so a pattern without a port
    // matches both spellings.
    if (!url.default_port) return false;
  } else if (port_ != "*" && std::to_string(url.port) != port_) {
    return false;
  }
  return glob_match(path_, url.path);
}

bool UrlScope::allows(const ParsedUrl& url) const {
  if (url.userinfo) return false;
  auto hit = [&](const UrlPattern& p) { return p.matches(url); };
  // An empty allow list permits nothing, and a deny match overrides any number of allow matches.
  return std::any_of(allow.begin(), allow.end(), hit) &&
         std::none_of(deny.begin(), deny.end(), hit);
}

Result<UrlScope> UrlScope::from_allowed(const std::vector<std::string>& patterns) {
  UrlScope scope;
  for (const auto& text : patterns) {
    auto p = UrlPattern::parse(text);
    // One malformed pattern fails the whole list, so no scope is built from only part of it.
    if (!p) return fail(p.error());
    scope.allow.push_back(std::move(*p));
  }
  return scope;
}

}  // namespace shell
