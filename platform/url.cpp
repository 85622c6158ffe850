/*
 * Turns the text of an absolute URL into a normalised Url and back, and reads and writes
 * form-encoded queries. parse() takes the scheme off the front, then the fragment and the query
 * off the end, and splits what remains into authority and path. Whether the scheme is special
 * steers the later steps: backslash as a separator, the host rules, the query's escape set.
 * Components are stored already escaped, so serialize() only has to join them. A failure returns
 * at once with a message, and the functions share no mutable state.
 */
#include "platform/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex(); anything else gives a meaningless number. 'F' is lowered
// first and gives 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : ascii::lower(c) - 'a' + 10; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and non-ASCII bytes are escaped whatever the set. '%' is in no list, so escapes
// already present in the input pass through unchanged instead of becoming "%25".
bool in_set(Set set, unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return any(" \"<>`");
    case Set::Query:
      return any(" \"#<>");
    case Set::SpecialQuery:
      return any(" \"#<>'");
    case Set::Path:
      return any(" \"#<>?`{}");
    case Set::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a negative char, a byte such as 0xC3 would make c >> 4 index
  // outside kHex. "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
  for (unsigned char c : s) {
    if (in_set(set, c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape may end at the last byte: in "%41" i + 2 is 2, below the size 3. A '%' without two
    // hex digits after it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// This list also decides, through is_special(), which schemes follow the special rules, so a
// scheme added here will parse differently too.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, hence the separate test.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix goes before the digits are read, so a bare "0x" counts as 0. A single "0" stays
  // decimal, because the octal branch needs a second character.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * uint64_t(radix) + uint64_t(d);
    // With the cap near 2^40, the next value * 16 + 15 stays far below 2^64, so a long digit
    // string cannot wrap round to a small number that would pass the range checks in parse_ipv4().
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too big anyway
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The parts are views into the buffer behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The last label alone decides, after one trailing dot is ignored. "foo.0x1f" therefore counts as
// numeric and then fails in parse_ipv4() instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

platform::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return platform::fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return platform::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return platform::fail("invalid IPv4 address");
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return platform::fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// "[...]" hosts: parsed and written in the standard's compressed form.
platform::Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0, p = 0;
  // Index of the first piece after "::". The "::" itself takes up one slot, so it stands for at
  // least one zero piece; later pieces are stored right after it and moved to the end once the
  // input is read.
  std::optional<size_t> compress;
  auto bad = [] { return platform::fail("invalid IPv6 address"); };
  if (p < in.size() && in[p] == ':') {
    if (in.size() < 2 || in[1] != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (in[p] == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + uint32_t(hex_value(in[p]));
      ++p, ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // The digits just read begin a dotted IPv4 tail, so p steps back to read them again as
      // decimal. The tail fills two pieces, so it can start at piece 6 at the latest.
      if (length == 0 || piece > 6) return bad();
      p -= length;
      size_t seen = 0;
      while (p < in.size()) {
        std::optional<uint32_t> v4;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (p >= in.size() || !is_digit(in[p])) return bad();
        while (p < in.size() && is_digit(in[p])) {
          uint32_t d = uint32_t(in[p] - '0');
          // An empty v4 means no digit yet, which is different from 0: a digit after a leading
          // zero, as in "01", is refused.
          if (!v4)
            v4 = d;
          else if (*v4 == 0)
            return bad();
          else
            v4 = *v4 * 10 + d;
          if (*v4 > 255) return bad();
          ++p;
        }
        a[piece] = uint16_t(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the second colon is still unread here, and
      // the next round takes it as the compression.
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    a[piece++] = uint16_t(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first so that they keep their order. "1::2"
    // arrives as {1, 0, 2} with compress 2 and piece 3, so one swap puts the 2 into a[7].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // The longest run of two or more zero pieces is written as "::".
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting from length 1
    // leaves a lone zero written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // An earlier piece has already written its own ':', so one more completes the "::"; only at
      // index 0 are both needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Brackets mean IPv6 for any scheme. Otherwise a special host is decoded, checked and lower-cased
// and may turn out to be IPv4, while other hosts keep their case and existing escapes.
platform::Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, which keeps size() - 2 from wrapping.
    if (input.back() != ']') return platform::fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == '\0')
        return platform::fail("invalid domain character");
    return encode(input, Set::C0);
  }
  std::string domain = percent_decode(input);
  if (utf8::error_text(domain)) return platform::fail("invalid international domain name");
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return platform::fail("invalid international domain name");  // no IDNA here
    // '%' is refused because decoding is already done: one that is left comes from a broken or
    // doubled escape, such as "%2541".
    if (u <= 0x20 || u == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return platform::fail("invalid domain character");
    c = ascii::lower(c);
  }
  if (domain.empty()) return platform::fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots; otherwise parse_path() would keep "%2e%2e" as an ordinary segment
// name.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  const std::string l = ascii::lower(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path that starts at a separator (or is empty), written as "/" + segments.
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) in.remove_prefix(1);
  size_t start = 0;
  // Runs one step past the end so that the last segment is closed like the others.
  for (size_t i = 0; i <= in.size(); ++i) {
    bool sep = i == in.size() || in[i] == '/' || (special && in[i] == '\\');
    if (!sep) continue;
    std::string_view seg = in.substr(start, i - start);
    bool last = i == in.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::Path));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

platform::Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views taken below point into this copy, so it must stay unchanged until parse() returns.
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  Url u;
  size_t colon = 0;
  if (s.empty() || !is_alpha(s[0])) return platform::fail("relative URL without a base");
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return platform::fail("relative URL without a base");
  u.scheme = ascii::lower(s.substr(0, colon));
  u.special = is_special(u.scheme);
  std::string_view rest = s.substr(colon + 1);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment has to go before the query is looked for, since a '?' after the '#' belongs to
    // the fragment.
    u.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto is_sep = [&](char c) { return c == '/' || (u.special && c == '\\'); };

  bool authority = false;
  if (u.special && u.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    // The last '@' ends the credentials: "a@b@host" has the user name "a@b", stored as "a%40b".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto c = info.find(':');
      u.username = encode(info.substr(0, c), Set::Userinfo);
      if (c != std::string_view::npos) u.password = encode(info.substr(c + 1), Set::Userinfo);
      if (auth.empty()) return platform::fail("empty host");
    }
    std::string_view host = auth, port;
    size_t bracket = auth.rfind(']');
    size_t pc = auth.rfind(':');
    // A colon before the ']' is part of the address. In "[::1]" the last ':' is at 2 and the ']'
    // at 4, so there is no port; in "[::1]:80" the ':' is at 5.
    bool has_port =
        pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket);
    if (has_port) {
      host = auth.substr(0, pc);
      port = auth.substr(pc + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit))
        return platform::fail("invalid port number");
      if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
          value = value * 10 + uint32_t(c - '0');
          // Checking after each digit keeps value small enough that a long port cannot overflow
          // it.
          if (value > 65535) return platform::fail("invalid port number");
        }
        // A default port is dropped: https with 443 stores none, with 80 it stores 80. An empty
        // optional differs from any number, so schemes without a default keep their port.
        if (default_port(u.scheme) != value) u.port = uint16_t(value);
      }
    }
    if (u.scheme == "file") {
      if (u.port || !u.username.empty()) return platform::fail("invalid port number");
      if (!host.empty()) {
        auto h = parse_host(host, true);
        if (!h)
          return h.error() == "empty host" ? platform::fail("empty host")
                                           : platform::fail(h.error());
        u.host = *h == "localhost" ? "" : *h;
      }
    } else if (host.empty()) {
      if (u.special || has_port || !u.username.empty() || !u.password.empty())
        return platform::fail("empty host");
    } else {
      auto h = parse_host(host, u.special);
      if (!h) return platform::fail(h.error());
      u.host = *h;
    }
    u.has_host = true;
  } else if (u.scheme == "file") {
    u.has_host = true;
  }

  if (u.special) {
    u.path = parse_path(rest, true);
  } else if (authority || (!rest.empty() && rest[0] == '/')) {
    // Tested here because parse_path() turns an empty path into "/", which only special schemes
    // should get.
    u.path = rest.empty() ? "" : parse_path(rest, false);
  } else {
    u.path = encode(rest, Set::C0);  // an opaque path
  }
  if (query) u.query = encode(*query, u.special ? Set::SpecialQuery : Set::Query);
  return u;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";  // else the path would read back as a host
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Unlike encode(), this lists what may stay and escapes the rest. "a b+c" becomes "a+b%2Bc", so
// form_decode() can tell the space from the plus.
std::string form_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (is_alpha(char(c)) || is_digit(char(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void append_pairs(Url& u, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string q = u.query.value_or("");
  for (const auto& [name, value] : pairs) {
    if (!q.empty()) q += '&';
    q += form_encode(name) + "=" + form_encode(value);
  }
  u.query = std::move(q);
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto part : split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    // The plus signs must go before the percent escapes are decoded; afterwards a '+' that came
    // from "%2B" would become a space as well.
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    // Decoding can produce bytes that are not valid UTF-8, so the replacement comes last.
    out.emplace_back(utf8::lossy(percent_decode(name)), utf8::lossy(percent_decode(value)));
  }
  return out;
}

}  // namespace url
