#include "shell/gtk/tray_theme.h"

#include <gtest/gtest.h>

#include <cmath>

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
      {"nothing known", {}, PanelShade::Unknown},
      {"a light theme says nothing of the panel", {.gtk_theme = "Adwaita"}, PanelShade::Unknown},
      {"dark theme by name", {.gtk_theme = "Breeze-Dark"}, PanelShade::Dark},
      {"dark theme in lower case", {.gtk_theme = "Mint-Y-dark-Aqua"}, PanelShade::Dark},
      {"prefers dark", {.prefer_dark = true, .gtk_theme = "Adwaita"}, PanelShade::Dark},
      {"portal says dark", {.color_scheme = 1u, .gtk_theme = "Adwaita"}, PanelShade::Dark},
      {"portal says light over a dark name",
       {.color_scheme = 2u, .gtk_theme = "Adwaita-dark"},
       PanelShade::Light},
      {"portal without preference",
       {.color_scheme = 0u, .gtk_theme = "Adwaita"},
       PanelShade::Unknown},
      {"GNOME's top bar is always dark",
       {.color_scheme = 2u, .desktop = "GNOME"},
       PanelShade::Dark},
      {"Ubuntu's GNOME", {.gtk_theme = "Yaru", .desktop = "ubuntu:GNOME"}, PanelShade::Dark},
      {"Unity", {.desktop = "Unity"}, PanelShade::Dark},
      {"GNOME Flashback follows the theme",
       {.desktop = "GNOME-Flashback:GNOME"},
       PanelShade::Unknown},
      {"KDE light", {.gtk_theme = "Breeze", .desktop = "KDE"}, PanelShade::Unknown},
      {"a name that only contains gnome", {.desktop = "NotGNOMEish"}, PanelShade::Unknown},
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

// Mean difference between the icon drawn over a panel of this grey and the bare panel, over the
// pixels the icon covers.
double mean_contrast(const shell::Icon& icon, int panel) {
  double contrast = 0, coverage = 0;
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    double alpha = icon.rgba[i + 3] / 255.0;
    double drawn = alpha * icon.rgba[i] + (1 - alpha) * panel;
    contrast += std::abs(drawn - panel);
    coverage += alpha;
  }
  return coverage > 0 ? contrast / coverage : 0;
}

// A panel that tells nothing (trayer's dark tint #1e1e22, or a light one): the mark drawn for
// it reads on both, where the black template does not on the dark one.
TEST(TrayTheme, MarkForAnUnknownShadeReadsOnBoth) {
  auto icon = shell::decode_png(config::tray_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  auto mark = shell::gtk::tint_for_panel(*icon, PanelShade::Unknown);
  ASSERT_EQ(mark.rgba.size(), icon->rgba.size());
  for (int panel : {0x1e, 0x80, 0xf0}) EXPECT_GT(mean_contrast(mark, panel), 90) << panel;
  EXPECT_LT(mean_contrast(*icon, 0x1e), 40) << "the black template on the dark panel";
  // The mark keeps its shape inside the ring: its own pixels stay light.
  for (size_t i = 0; i < icon->rgba.size(); i += 4) {
    if (icon->rgba[i + 3] == 255) {
      EXPECT_GE(mark.rgba[i], 0xe0) << i;
    }
  }
  EXPECT_EQ(shell::gtk::tray_icon_name("talvo-tray", PanelShade::Unknown), "talvo-tray-outlined");
}

}  // namespace
