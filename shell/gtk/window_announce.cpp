/*
 * Turns a page's message into one line of text to speak, with its white space collapsed and its
 * length cut on a character boundary.
 */
#include "shell/gtk/window_announce.h"

#include "platform/utf8.h"

namespace shell::gtk {

#include "announce_js.inc"  // kAnnounceScriptText: shell/gtk/announce.js, generated at build time

const std::string_view kAnnounceScript = kAnnounceScriptText;

std::optional<std::string> announcement_text(std::string_view message) {
  if (!utf8::is_valid(message)) return std::nullopt;
  std::string out;
  for (std::string_view word : utf8::split_white_space(message)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  if (out.empty()) return std::nullopt;
  size_t i = 0;
  // i counts bytes while chars counts characters, so the cut cannot split a multi-byte character.
  for (size_t chars = 0; i < out.size() && chars < kAnnouncementMaxChars; ++chars)
    utf8::next(out, i);
  if (i == out.size()) return out;
  out.resize(i);
  if (out.back() == ' ') out.pop_back();
  return out + "…";
}

}  // namespace shell::gtk
