#include "shell/gtk/tray_theme.h"

#include <gtest/gtest.h>

#include "config/context.h"
#include "shell/image.h"

namespace {

using shell::gtk::PanelShade;
using shell::gtk::ThemeHints;

TEST(TrayTheme, PanelShadeFollowsTheDesktopsHints) {
  struct Case {
    const char* what;
    ThemeHints hints;
    PanelShade expected;
  };
  const Case cases[] = {
      {"nothing known", {}, PanelShade::Light},
      {"light theme", {.gtk_theme = "Adwaita"}, PanelShade::Light},
      {"dark theme by name", {.gtk_theme = "Breeze-Dark"}, PanelShade::Dark},
      {"dark theme in lower case", {.gtk_theme = "Mint-Y-dark-Aqua"}, PanelShade::Dark},
      {"prefers dark", {.prefer_dark = true, .gtk_theme = "Adwaita"}, PanelShade::Dark},
      {"portal says dark", {.color_scheme = 1u, .gtk_theme = "Adwaita"}, PanelShade::Dark},
      {"portal says light over a dark name",
       {.color_scheme = 2u, .gtk_theme = "Adwaita-dark"},
       PanelShade::Light},
      {"portal without preference",
       {.color_scheme = 0u, .gtk_theme = "Adwaita"},
       PanelShade::Light},
      {"GNOME's top bar is always dark",
       {.color_scheme = 2u, .desktop = "GNOME"},
       PanelShade::Dark},
      {"Ubuntu's GNOME", {.gtk_theme = "Yaru", .desktop = "ubuntu:GNOME"}, PanelShade::Dark},
      {"Unity", {.desktop = "Unity"}, PanelShade::Dark},
      {"GNOME Flashback follows the theme",
       {.desktop = "GNOME-Flashback:GNOME"},
       PanelShade::Light},
      {"KDE light", {.gtk_theme = "Breeze", .desktop = "KDE"}, PanelShade::Light},
      {"a name that only contains gnome", {.desktop = "NotGNOMEish"}, PanelShade::Light},
      {"the tray draws light text",
       {.tray_foreground = 0.93, .gtk_theme = "Adwaita"},
       PanelShade::Dark},
      {"the tray draws dark text", {.tray_foreground = 0.1, .desktop = "GNOME"}, PanelShade::Light},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::gtk::panel_shade(c.hints), c.expected) << c.what;
}

// The tray's own template, tinted: the mark keeps its shape and stands out from either panel.
TEST(TrayTheme, TintedMarkStandsOutOnItsPanel) {
  auto icon = shell::decode_png(config::tray_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  for (auto [panel, background] :
       {std::pair{PanelShade::Dark, 0x20}, std::pair{PanelShade::Light, 0xf0}}) {
    auto tinted = shell::gtk::tint_for_panel(*icon, panel);
    ASSERT_EQ(tinted.rgba.size(), icon->rgba.size());
    double contrast = 0, coverage = 0;
    for (size_t i = 0; i < tinted.rgba.size(); i += 4) {
      EXPECT_EQ(tinted.rgba[i + 3], icon->rgba[i + 3]) << i;
      EXPECT_TRUE(tinted.rgba[i] == tinted.rgba[i + 1] && tinted.rgba[i] == tinted.rgba[i + 2])
          << i;
      double alpha = tinted.rgba[i + 3] / 255.0;
      contrast += alpha * std::abs(tinted.rgba[i] - background);
      coverage += alpha;
    }
    // Where the mark is, it differs from the panel by most of the scale.
    EXPECT_GT(contrast / coverage, 180)
        << (panel == PanelShade::Dark ? "dark panel" : "light panel");
  }
  EXPECT_NE(shell::gtk::tray_icon_name("talvo-tray", PanelShade::Dark),
            shell::gtk::tray_icon_name("talvo-tray", PanelShade::Light));
}

}  // namespace
