/*
 * Parses version texts into their numbers and identifier lists, orders them, prints them back, and
 * finds a window's configuration by label. Parsing peels a text from the right: build metadata,
 * then the pre-release, then exactly three numbers. Comparing relies on that split and does no
 * checking of its own. Nothing here keeps state between calls.
 */
#include "shell/context.h"

#include <fmt/format.h>

#include <charconv>

namespace shell {
namespace {

bool parse_number(std::string_view part, uint64_t& out) {
  // A lone "0" passes but "01" does not, so each number has one spelling.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // Digits must fill the whole part: "1x" stops early, and a value beyond 64 bits sets ec.
  return ec == std::errc{} && ptr == part.data() + part.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot: for "a." the last search starts at the end and
    // yields an empty piece.
    if (id.empty()) return false;
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  auto core = text;
  // The "+" is cut first because build metadata may itself hold a "-": "1.2.3+a-b" has no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) return fail(fmt::format("invalid version {}", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre)) return fail(fmt::format("invalid version {}", text));
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos))
      return fail(fmt::format("invalid version {}", text));
    auto part = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    if (!parse_number(part, *parts[i])) return fail(fmt::format("invalid version {}", text));
    start = dot + 1;
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With only one side empty, that side is the release and wins: 1.0.0 against 1.0.0-rc gives 1 -
  // 0 = 1.
  if (a.pre.empty() || b.pre.empty()) return int(a.pre.empty()) - int(b.pre.empty());
  // Dot-separated identifiers, left to right: numbers by value and below names, names by
  // their bytes; a shorter list that is a prefix of the other is lower.
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    if (x.empty() || y.empty()) return int(!x.empty()) - int(!y.empty());
    const size_t dx = x.find('.'), dy = y.find('.');
    const std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    x = dx == std::string_view::npos ? std::string_view() : x.substr(dx + 1);
    y = dy == std::string_view::npos ? std::string_view() : y.substr(dy + 1);
    auto numeric = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const bool nx = numeric(ix), ny = numeric(iy);
    if (nx && ny) {
      // Digits stay text, so no length can overflow: "9" is below "10" by length, and equal
      // lengths order by bytes as by value.
      if (ix.size() != iy.size()) return ix.size() < iy.size() ? -1 : 1;
      if (ix != iy) return ix < iy ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (ix != iy) {
      return ix < iy ? -1 : 1;
    }
  }
}

std::string SemVer::to_string() const {
  auto s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// The first of several equal labels wins. The pointer refers into `windows`, so changing that
// vector can invalidate it.
const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace shell
