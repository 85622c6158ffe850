// Applications known by the identifier the workspace names them with (a macOS bundle
// identifier; on Linux the GTK application id or the window class), in lower case: terminals
// and password managers. Both get dictated text typed rather than pasted: the page chooses
// typing for every application here (web/src/shell/command-names.ts is written from this list),
// and on X11 a terminal is sent Control+Shift+V and Control+Shift+C instead of Control+V and
// Control+C.
#pragma once

#include <algorithm>
#include <string_view>

namespace platform {

enum class KnownAppKind { Terminal, PasswordManager };

struct KnownApp {
  std::string_view id;
  KnownAppKind kind;
};

inline constexpr KnownApp kKnownApps[] = {
    // macOS and Windows terminals by their bundle identifier or executable name.
    {"com.apple.terminal", KnownAppKind::Terminal},
    {"com.googlecode.iterm2", KnownAppKind::Terminal},
    {"io.alacritty", KnownAppKind::Terminal},
    {"org.alacritty", KnownAppKind::Terminal},
    {"net.kovidgoyal.kitty", KnownAppKind::Terminal},
    {"com.mitchellh.ghostty", KnownAppKind::Terminal},
    {"windowsterminal", KnownAppKind::Terminal},
    {"wt", KnownAppKind::Terminal},
    // Linux terminals by their GTK application id or window class (a terminal whose desktop
    // entry is in the TerminalEmulator category is found as one by the X11 workspace as well).
    {"alacritty", KnownAppKind::Terminal},
    {"kitty", KnownAppKind::Terminal},
    {"xterm", KnownAppKind::Terminal},
    {"uxterm", KnownAppKind::Terminal},
    {"gnome-terminal-server", KnownAppKind::Terminal},
    {"org.gnome.terminal", KnownAppKind::Terminal},
    {"org.gnome.console", KnownAppKind::Terminal},
    {"kgx", KnownAppKind::Terminal},
    {"konsole", KnownAppKind::Terminal},
    {"org.kde.konsole", KnownAppKind::Terminal},
    {"xfce4-terminal", KnownAppKind::Terminal},
    {"tilix", KnownAppKind::Terminal},
    {"com.gexperts.tilix", KnownAppKind::Terminal},
    {"terminator", KnownAppKind::Terminal},
    {"wezterm", KnownAppKind::Terminal},
    {"org.wezfurlong.wezterm", KnownAppKind::Terminal},
    {"urxvt", KnownAppKind::Terminal},
    {"rxvt", KnownAppKind::Terminal},
    {"st-256color", KnownAppKind::Terminal},
    {"lxterminal", KnownAppKind::Terminal},
    {"mate-terminal", KnownAppKind::Terminal},
    {"qterminal", KnownAppKind::Terminal},
    {"foot", KnownAppKind::Terminal},
    // Password managers.
    {"com.agilebits.onepassword7", KnownAppKind::PasswordManager},
    {"com.1password.1password", KnownAppKind::PasswordManager},
    {"1password", KnownAppKind::PasswordManager},
};

// Whether an identifier in lower case is a known terminal's.
inline bool is_known_terminal(std::string_view id) {
  return std::ranges::any_of(kKnownApps, [&](const KnownApp& app) {
    return app.kind == KnownAppKind::Terminal && app.id == id;
  });
}

}  // namespace platform
