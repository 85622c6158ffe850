// Which shade of the tray's template icon a Linux panel needs, from what the desktop tells about
// its theme. Kept free of GTK so the choice can be tested without a display.
#pragma once

#include <optional>
#include <string>

#include "shell/context.h"

namespace shell::gtk {

// What the desktop says about its looks; any of it may be missing.
struct ThemeHints {
  // The XEmbed system tray's own foreground colour (its "_NET_SYSTEM_TRAY_COLORS"), as relative
  // luminance from 0 (black) to 1 (white); the one hint that describes the panel itself.
  std::optional<double> tray_foreground;
  // The desktop portal's "org.freedesktop.appearance" "color-scheme": 0 no preference,
  // 1 prefers dark, 2 prefers light; empty when no portal answered.
  std::optional<unsigned> color_scheme;
  bool prefer_dark = false;  // GtkSettings "gtk-application-prefer-dark-theme"
  std::string gtk_theme;     // GtkSettings "gtk-theme-name"
  std::string desktop;       // XDG_CURRENT_DESKTOP, e.g. "ubuntu:GNOME"
};

// Unknown: nothing describes the panel (a tray that publishes no colours, no portal, a theme
// whose name says nothing dark): the mark must read on either shade.
enum class PanelShade { Dark, Light, Unknown };

[[nodiscard]] PanelShade panel_shade(const ThemeHints& hints);

// The template icon (black on transparent pixels) in the colour that stands out on that panel:
// light on a dark panel, dark on a light one, the alpha as drawn; on a panel of unknown shade
// the light mark inside a thin dark outline, which reads on both.
[[nodiscard]] Icon tint_for_panel(const Icon& template_icon, PanelShade panel);

// The icon name the shade is written under: hosts cache icons by name, so each shade has its own.
[[nodiscard]] std::string tray_icon_name(const std::string& id, PanelShade panel);

}  // namespace shell::gtk
