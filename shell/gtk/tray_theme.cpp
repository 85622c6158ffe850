#include "shell/gtk/tray_theme.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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
  // A light application theme says nothing of the panel: many light themes sit on dark panels.
  return PanelShade::Unknown;
}

namespace {

// The light mark over a dark ring: the ring's alpha is the mark's, widened by `radius` pixels.
Icon outlined(const Icon& template_icon) {
  constexpr int radius = 2;
  constexpr double light = 0xee, dark = 0x1a;
  const int w = int(template_icon.width), h = int(template_icon.height);
  const auto& in = template_icon.rgba;
  Icon out = template_icon;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t ring = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h || dx * dx + dy * dy > radius * radius + 1)
            continue;
          ring = std::max(ring, in[(size_t(ny) * w + nx) * 4 + 3]);
        }
      }
      size_t i = (size_t(y) * w + x) * 4;
      double mark = in[i + 3] / 255.0, total = std::max(mark, ring / 255.0);
      uint8_t grey =
          total > 0 ? uint8_t(std::lround((light * mark + dark * (total - mark)) / total)) : 0;
      out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = grey;
      out.rgba[i + 3] = uint8_t(std::lround(total * 255));
    }
  }
  return out;
}

}  // namespace

Icon tint_for_panel(const Icon& template_icon, PanelShade panel) {
  if (panel == PanelShade::Unknown) return outlined(template_icon);
  // Light grey rather than white, as the panels' own symbolic icons; black on light panels.
  const uint8_t shade = panel == PanelShade::Dark ? 0xee : 0x00;
  Icon out = template_icon;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  }
  return out;
}

std::string tray_icon_name(const std::string& id, PanelShade panel) {
  switch (panel) {
    case PanelShade::Dark:
      return id + "-light";
    case PanelShade::Light:
      return id + "-dark";
    case PanelShade::Unknown:
      break;
  }
  return id + "-outlined";
}

}  // namespace shell::gtk
