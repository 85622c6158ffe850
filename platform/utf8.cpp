/*
 * Checks, repairs, encodes and decodes UTF-8, and trims or splits text at Unicode white space.
 * first_fault() holds the validity rules, and error_text() and lossy() build on it. The white
 * space functions step through the text with next(), which does no checking, so their input must
 * already be valid. Trimmed and split results are views into the caller's buffer.
 */
#include "platform/utf8.h"

#include <fmt/format.h>

namespace utf8 {

std::optional<Fault> first_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF, so they get
    // length 0 like stray continuation bytes.
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len == 0) return Fault{i, 1};
    // The valid range of the second byte depends on the first.
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 and F0 raise the lower bound against overlong forms, ED lowers the upper one to shut out
    // surrogates, and F4 stops at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Fault{i, 0};
      unsigned char b = s[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      // k counts the bytes that were still acceptable. For E2 82 41 the fault has length 2, and
      // the 41 is read again as a character of its own.
      if (!ok) return Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> error_text(std::string_view bytes) {
  auto fault = first_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto fault = first_fault(bytes)) {
    out.append(bytes.substr(0, fault->index));
    out.append("\xEF\xBF\xBD");
    if (fault->length == 0) return out;
    // The index is relative to what is left of bytes, so the next search starts just after the
    // fault.
    bytes.remove_prefix(fault->index + fault->length);
  }
  out.append(bytes);
  return out;
}

// Does not check c: the caller must pass a scalar value.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

char32_t next(std::string_view valid, size_t& i) {
  auto b0 = static_cast<unsigned char>(valid[i]);
  size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The shift drops the length marker from the first byte. E2 82 AC has length 3, so the mask is
  // 0x0F and the result 0x20AC.
  char32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_end_white_space(std::string_view valid) {
  size_t keep = 0;  // end of the last character that is not white space
  // Scans forwards because next() can only decode from the start of a character.
  for (size_t i = 0; i < valid.size();)
    if (!is_white_space(next(valid, i))) keep = i;
  return valid.substr(0, keep);
}

std::string_view trim_white_space(std::string_view valid) {
  size_t start = 0;
  // start moves on only after a white space character, so the break leaves it at the first one to
  // keep.
  for (size_t i = 0; i < valid.size(); start = i)
    if (!is_white_space(next(valid, i))) break;
  return trim_end_white_space(valid.substr(start));
}

std::vector<std::string_view> split_white_space(std::string_view valid) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < valid.size();) {
    const size_t at = i;
    if (is_white_space(next(valid, i))) {
      if (start != std::string_view::npos) words.push_back(valid.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(valid.substr(start));
  return words;
}

}  // namespace utf8
