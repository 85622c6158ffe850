// What a page's live regions say, spoken by a screen reader. WebKitGTK tells assistive technology
// nothing when a live region of a page changes, and Orca 43 (Debian 12's) reads no ATK
// announcement, but it does say a notification that its application shows, even from a window
// without the focus. So each window holds an invisible label with the notification role; a script
// in its own world (announce.js) posts the text of each change of a live region, and the window
// shows that label anew with the text. Kept free of GTK so the text handling can be tested
// without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

// The script world and message handler through which a page tells what its live regions say.
inline constexpr const char* kAnnounceWorld = "talvo-announce";
inline constexpr const char* kAnnounceHandler = "talvoAnnounce";

// The script (shell/gtk/announce.js) run in kAnnounceWorld in every window.
extern const std::string_view kAnnounceScript;

// The longest announcement, in characters; a longer one is cut there with an ellipsis.
inline constexpr size_t kAnnouncementMaxChars = 600;

// The text to say for a message of the script: white space runs made one blank and trimmed,
// and cut to kAnnouncementMaxChars. Nothing for a message of white space only or one that is
// not UTF-8.
[[nodiscard]] std::optional<std::string> announcement_text(std::string_view message);

}  // namespace shell::gtk
