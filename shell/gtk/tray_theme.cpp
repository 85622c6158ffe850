#include "shell/gtk/tray_theme.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/ascii.h"

namespace shell::gtk {
namespace {

// Desktops whose panel is dark whatever the application theme: GNOME Shell's top bar and
// Unity's bar. GNOME Flashback's panel follows the theme.
bool always_dark_panel(std::string_view desktop) {
  std::string names = ascii::lower(desktop);
  if (names.find("gnome-flashback") != std::string::npos) return false;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(':', start);
    if (end == std::string::npos) end = names.size();
    std::string_view name = std::string_view(names).substr(start, end - start);
    if (name == "gnome" || name == "unity") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

PanelShade panel_shade(const ThemeHints& hints) {
  // A tray that draws light text is dark.
  if (hints.tray_foreground)
    return *hints.tray_foreground > 0.5 ? PanelShade::Dark : PanelShade::Light;
  if (always_dark_panel(hints.desktop)) return PanelShade::Dark;
  if (hints.color_scheme == 1u) return PanelShade::Dark;
  if (hints.color_scheme == 2u) return PanelShade::Light;
  if (hints.prefer_dark) return PanelShade::Dark;
  // "Adwaita-dark", "Breeze-Dark", "Mint-Y-Dark-Aqua": a dark theme names itself so.
  if (ascii::lower(hints.gtk_theme).find("dark") != std::string::npos) return PanelShade::Dark;
  return PanelShade::Light;
}

Icon tint_for_panel(const Icon& template_icon, PanelShade panel) {
  // Light grey rather than white, as the panels' own symbolic icons; black on light panels.
  const uint8_t shade = panel == PanelShade::Dark ? 0xee : 0x00;
  Icon out = template_icon;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  }
  return out;
}

std::string tray_icon_name(const std::string& id, PanelShade panel) {
  return id + (panel == PanelShade::Dark ? "-light" : "-dark");
}

}  // namespace shell::gtk
