// Text written into an HTML page: the characters that could end a text or an attribute value
// (&, <, >, ", ') as character references. Header-only, so that test tools that are not part
// of the application (the identity stand-in) use the same escaping without linking the shell.
#pragma once

#include <string>
#include <string_view>

namespace shell {

inline std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace shell
