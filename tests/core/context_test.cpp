/*
 * Pins the values the rest of the application takes as given: the generated context's identity,
 * its two windows and its icon, then version parsing and the directories derived from the
 * environment. The context tests each build a fresh context and compare it with literals, so a
 * change in the configuration must be repeated here. The paths test differs in kind: it changes
 * the environment of the whole process, and its steps depend on their order.
 */
#include "config/context.h"

#include <gtest/gtest.h>

#include "shell/paths.h"

namespace {

TEST(Context, IdentityAndPackage) {
  auto c = config::generated_context();
  EXPECT_EQ(c.product_name, "Talvo");
  EXPECT_EQ(c.version, "1.0.2");
  EXPECT_EQ(c.identifier, "app.talvo.desktop");
  EXPECT_EQ(c.package.name, "Talvo");
  // The two empty strings are the pre-release and build parts: a plain release has neither.
  EXPECT_EQ(c.package.version, (shell::SemVer{1, 0, 2, "", ""}));
  EXPECT_EQ(c.package.version.to_string(), "1.0.2");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "Talvo desktop — voice-typing app with multi-provider STT");
  EXPECT_EQ(c.package.crate_name, "talvo-desktop");
}

TEST(Context, WindowsInOrderWithTheirProperties) {
  auto c = config::generated_context();
  ASSERT_EQ(c.windows.size(), 2u);
  // The references point into c, and the order counts: the main window comes first.
  const auto& m = c.windows[0];
  const auto& o = c.windows[1];
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "/");
  EXPECT_EQ(m.title, "Talvo");
  // Compared exactly; whole numbers like these have an exact double value.
  EXPECT_EQ(std::tie(m.width, m.height), std::make_tuple(480.0, 740.0));
  EXPECT_EQ(m.min_width, 480.0);
  EXPECT_EQ(m.max_height, 740.0);
  EXPECT_FALSE(m.resizable);
  // One check for many flags: if it fails, the message does not tell which of them is off.
  EXPECT_TRUE(m.focus && m.visible && m.decorations && m.shadow && m.create && m.focusable);
  EXPECT_TRUE(m.transparent);             // behind the page's rounded sheet
  EXPECT_FALSE(m.hardware_acceleration);  // painted on the CPU: no GL in its web process
  EXPECT_FALSE(m.always_on_top || m.skip_taskbar || m.center);
  // No position is configured, which is not the same as a position of 0.
  EXPECT_FALSE(m.x.has_value() || m.y.has_value());

  EXPECT_EQ(o.label, "overlay");
  EXPECT_EQ(o.url, "/overlay");
  EXPECT_EQ(o.title, "Talvo recording");
  EXPECT_EQ(std::tie(o.width, o.height), std::make_tuple(168.0, 56.0));
  EXPECT_FALSE(o.min_width.has_value() || o.max_width.has_value());
  EXPECT_FALSE(o.resizable || o.focus || o.visible || o.decorations || o.shadow);
  EXPECT_TRUE(o.transparent && o.always_on_top && o.skip_taskbar && o.create && o.focusable);
  EXPECT_FALSE(o.hardware_acceleration);  // painted on the CPU too; the shell breathes its mark
}

TEST(Context, DefaultIconIsThe32PixelMark) {
  auto icon = config::generated_context().default_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 by 32 pixels of 4 bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Gives the four bytes of a pixel as red, green, blue and alpha, row by row from the top. For
  // (16, 8) the offset is (8 * 32 + 16) * 4 = 1088.
  auto px = [&](int x, int y) { return &icon.rgba[size_t(y * 32 + x) * 4]; };
  // Centre: the tallest bar, light cyan and opaque. Between the bars: the dark square.
  EXPECT_EQ(px(16, 16)[3], 255);
  // Bounds instead of exact colours: mostly blue and green with less red is enough to tell the bar
  // from the dark square.
  EXPECT_GT(px(16, 16)[2], 200);
  EXPECT_GT(px(16, 16)[1], 180);
  EXPECT_LT(px(16, 16)[0], 180);
  EXPECT_LT(px(18, 16)[2] + 0, 80);
  // The middle bar is taller than the outer ones: its top rows are cyan where the outer's are dark.
  EXPECT_GT(px(16, 8)[2], 200);
  EXPECT_LT(px(6, 8)[2], 80);
  // Curved corners: the very corner pixel is transparent.
  EXPECT_EQ(px(0, 0)[3], 0);
}

TEST(SemVer, ParsesAndRefuses) {
  EXPECT_EQ(shell::SemVer::parse("1.0.2")->patch, 2u);
  // The pre-release part loses its "-" and ends before the "+".
  EXPECT_EQ(shell::SemVer::parse("2.10.0-beta.1+build.5")->pre, "beta.1");
  // A part missing, one too many, a leading zero, a letter, nothing at all, an empty middle part,
  // and a "-" or "+" with nothing after it.
  for (const char* bad : {"1.0", "1.0.2.3", "01.0.2", "1.0.x", "", "1..2", "1.0.2-", "1.0.2+"}) {
    EXPECT_FALSE(shell::SemVer::parse(bad).has_value()) << bad;
  }
}

TEST(Paths, FollowTheXdgRules) {
  // HOME is fixed and the XDG variables are cleared first, so that the defaults do not depend on
  // the machine running the test.
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  shell::Paths p("app.talvo.desktop");
  EXPECT_EQ(*p.app_config_dir(), "/home/u/.config/app.talvo.desktop");
  EXPECT_EQ(*p.app_data_dir(), "/home/u/.local/share/app.talvo.desktop");
  EXPECT_EQ(*p.app_local_data_dir(), "/home/u/.local/share/app.talvo.desktop");
  EXPECT_EQ(*p.app_log_dir(), "/home/u/.local/state/app.talvo.desktop/logs");
  // p was made before these changes and still follows them, so the paths are worked out at each
  // call and must not be cached at construction.
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  // A relative value is ignored as the XDG rules ask, and the answer falls back to the default
  // under HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(*p.app_config_dir(), "/x/conf/app.talvo.desktop");
  EXPECT_EQ(*p.app_data_dir(), "/home/u/.local/share/app.talvo.desktop");
  // Cleared again for later tests in the same process. HOME keeps the test's value.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
