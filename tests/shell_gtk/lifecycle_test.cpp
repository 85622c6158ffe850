/*
 * Drives the desktop shell on a headless window host, so effects are read from window records, the
 * tray icon and the run loop's exit code. In the fixture, build() has to run before headless(),
 * because it creates app_ and sets host_, which the lookup uses. Input then arrives as a second
 * launch's arguments, a close request, an emitted deep-link event or a tray action. The first two
 * tests need no app and work on the tray PNG alone.
 */
#include "src/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/context.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "shell/image.h"
#include "shell/plugins/deep_link.h"
#include "src/sidecar.h"
#include "src/tray.h"

namespace {

TEST(TrayIcon, IsA44PixelBlackTemplateOfTheMark) {
  auto png = config::tray_icon_png();
  // The PNG signature takes 8 bytes and the IHDR chunk 25, so a longer buffer keeps every fixed
  // offset below, up to 28, in range.
  ASSERT_GT(png.size(), 33u);
  // IHDR: 44 x 44, 8-bit RGBA, not interlaced.
  EXPECT_EQ(png[16 + 3], 44);
  // Width and height are big-endian 32-bit fields at 16 and 20, so +3 picks the low byte. The
  // decoded size below checks the whole value.
  EXPECT_EQ(png[20 + 3], 44);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
  auto icon = shell::decode_png(png);
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->width, 44u);
  ASSERT_EQ(icon->height, 44u);
  size_t opaque = 0;
  for (size_t i = 0; i < icon->rgba.size(); i += 4) {
    // The OR is zero only if red, green and blue all are, so even transparent pixels must be black
    // and alpha alone carries the shape.
    EXPECT_EQ(icon->rgba[i] | icon->rgba[i + 1] | icon->rgba[i + 2], 0) << i;
    if (icon->rgba[i + 3] > 128) ++opaque;
  }
  // Five bars: well inside the image, neither empty nor full.
  EXPECT_GT(opaque, 44u * 44 / 8);
  // Of 1936 pixels, the two bounds accept 243 to 967 opaque ones.
  EXPECT_LT(opaque, 44u * 44 / 2);
}

TEST(Png, BrokenImagesAreErrors) {
  auto png = config::tray_icon_png();
  std::vector<uint8_t> good(png.begin(), png.end());
  // Empty input, too little for a signature, a cut just after IHDR (40 bytes against 33), and a
  // file without its last 12 bytes, the size of an IEND chunk.
  std::vector<std::vector<uint8_t>> bad = {{},
                                           {1, 2, 3},
                                           std::vector<uint8_t>(good.begin(), good.begin() + 40),
                                           std::vector<uint8_t>(good.begin(), good.end() - 12)};
  auto flipped = good;
  // The length stays right here, so only a check of the content can reject it.
  flipped[45] ^= 0xff;  // inside the compressed data
  bad.push_back(flipped);
  for (const auto& b : bad) EXPECT_FALSE(shell::decode_png(b));
}

class Lifecycle : public ::testing::Test {
 protected:
  void build(std::vector<std::string> args = {"talvo"}) {
    auto app = shell::Builder()
                   .window_host(std::make_unique<shell::HeadlessWindowHost>())
                   .plugin(shell::plugins::deep_link(std::move(args)))
                   .build(config::generated_context());
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // Borrowed: the app owns the host, so this pointer is good only while app_ lives.
    host_ = dynamic_cast<shell::HeadlessWindowHost*>(&app_->window_host());
    for (const auto& w : app_->context().windows) ASSERT_TRUE(app_->create_window(w));
  }
  // Skips destroyed windows, so once main has been closed and rebuilt the lookup finds the new
  // one. Gives null when no live window has the label.
  std::shared_ptr<shell::HeadlessWindow> headless(const std::string& label) {
    for (const auto& w : host_->windows()) {
      if (w->label() == label && !w->record().destroyed) return w;
    }
    return nullptr;
  }
  std::unique_ptr<shell::App> app_;
  shell::HeadlessWindowHost* host_ = nullptr;
};

TEST_F(Lifecycle, SecondInstanceIsAByteExactPrefixTest) {
  build();
  struct Row {
    std::vector<std::string> args;
    bool shows;
  } rows[] = {
      {{"talvo", "talvo://auth/complete"}, true},
      {{"talvo", "--flag", "talvo://"}, true},
      {{"talvo", "--flag"}, false},
      {{"talvo"}, true},  // a bare launch, as from the desktop's menu
      {{"talvo", "--hidden", "--verbose"}, false},
      {{"talvo", "talvo:/single"}, false},
      {{"talvo", "TALVO://upper"}, false},
      {{"talvo", "talvo:"}, false},
      {{"talvo", " talvo://lead"}, false},
      {{}, false},
  };
  for (const auto& r : rows) {
    // Hidden afresh for each row, so a window left visible by the row before cannot pass for a
    // result.
    ASSERT_TRUE(headless("main")->hide());
    lifecycle::handle_second_instance(*app_, r.args, "/");
    host_->drain();
    auto rec = headless("main")->record();
    EXPECT_EQ(rec.visible, r.shows) << (r.args.size() > 1 ? r.args[1] : "");
    EXPECT_EQ(rec.focused, r.shows);
  }
}

// Builds its own app because the fixture registers no window-event handler. The handler holds the
// backend state by shared pointer, which keeps it alive as long as the handler.
TEST(WindowEvents, ClosingMainHidesItAndOtherWindowsClose) {
  auto state = std::make_shared<sidecar::BackendState>();
  auto app = shell::Builder()
                 .window_host(std::make_unique<shell::HeadlessWindowHost>())
                 .on_window_event(
                     [state](shell::App& a, const shell::WindowPtr& w, shell::WindowEvent& e) {
                       lifecycle::handle_window_event(a, *state, w, e);
                     })
                 .build(config::generated_context());
  ASSERT_TRUE(app);
  for (const auto& w : (*app)->context().windows) ASSERT_TRUE((*app)->create_window(w));
  auto* host = dynamic_cast<shell::HeadlessWindowHost*>(&(*app)->window_host());
  // Relies on the context listing main before overlay. The shared pointers keep both records
  // readable after a window is destroyed.
  auto main = host->windows()[0], overlay = host->windows()[1];
  main->request_close();
  EXPECT_FALSE(main->record().visible);
  EXPECT_FALSE(main->record().destroyed);
  EXPECT_TRUE((*app)->window("main"));
  overlay->request_close();
  EXPECT_TRUE(overlay->record().destroyed);
  EXPECT_FALSE((*app)->window("overlay"));
}

TEST_F(Lifecycle, LaunchDeepLinksAreReadAndLaterOnesShowMain) {
  build({"talvo", "--sim", "talvo://auth/complete", "https://not.ours/"});
  auto plugin = app_->plugin<shell::plugins::DeepLinkPlugin>();
  ASSERT_TRUE(plugin);
  auto urls = plugin->get_current();
  // Two layers: the first check is that the call succeeded, the second that there is a list at
  // all.
  ASSERT_TRUE(urls);
  ASSERT_TRUE(*urls);
  EXPECT_EQ(**urls, std::vector<std::string>{"talvo://auth/complete"});

  bool called = false;
  // The callback refers to locals of this test while app_ outlives them, so nothing may emit this
  // event after the body ends.
  plugin->on_open_url([&](const std::vector<std::string>& list) {
    called = true;
    EXPECT_EQ(list, std::vector<std::string>{"talvo://x"});
  });
  // Neither a bare string nor an array holding a number is a list of strings, so the callback must
  // not run.
  app_->emit(shell::plugins::kDeepLinkEvent, "not a list");
  app_->emit(shell::plugins::kDeepLinkEvent, shell::json::array({1}));
  EXPECT_FALSE(called);
  app_->emit(shell::plugins::kDeepLinkEvent, shell::json::array({"talvo://x"}));
  EXPECT_TRUE(called);
}

TEST_F(Lifecycle, NoLaunchLinkGivesNoList) {
  build({"talvo", "--sim"});
  auto urls = app_->plugin<shell::plugins::DeepLinkPlugin>()->get_current();
  ASSERT_TRUE(urls);
  EXPECT_FALSE(*urls);
}

TEST_F(Lifecycle, TrayHasItsMenuAndBringsMainBack) {
  build();
  ASSERT_TRUE(tray::install(*app_));
  auto icon = app_->tray();
  ASSERT_TRUE(icon);
  const auto& c = icon->config();
  EXPECT_EQ(c.id, "talvo-tray");
  EXPECT_EQ(c.tooltip, "Talvo — voice typing");
  ASSERT_EQ(c.menu.size(), 2u);
  EXPECT_EQ(c.menu[0].id, "show");
  EXPECT_EQ(c.menu[0].text, "Open Talvo");
  EXPECT_EQ(c.menu[1].id, "quit");
  EXPECT_EQ(c.menu[1].text, "Quit");
  EXPECT_TRUE(c.icon_as_template);
  EXPECT_FALSE(c.menu_on_left_click);
  EXPECT_EQ(c.icon.width, 44u);

  ASSERT_TRUE(headless("main")->hide());
  icon->choose("show");
  EXPECT_TRUE(headless("main")->record().visible);

  ASSERT_TRUE(headless("main")->hide());
  // Only the release of the left button counts: a left press, a right release and the pointer
  // entering leave main hidden.
  icon->icon_event(
      {shell::TrayIconEvent::Kind::Click, shell::MouseButton::Left, shell::MouseButtonState::Down});
  icon->icon_event(
      {shell::TrayIconEvent::Kind::Click, shell::MouseButton::Right, shell::MouseButtonState::Up});
  icon->icon_event({shell::TrayIconEvent::Kind::Enter});
  EXPECT_FALSE(headless("main")->record().visible);
  icon->icon_event(
      {shell::TrayIconEvent::Kind::Click, shell::MouseButton::Left, shell::MouseButtonState::Up});
  EXPECT_TRUE(headless("main")->record().visible);

  // A destroyed main window is rebuilt from its definition.
  ASSERT_TRUE(headless("main")->close());
  // With no handler to turn closing into hiding, close() really destroys main and its label is
  // free again.
  EXPECT_FALSE(app_->window("main"));
  icon->choose("show");
  auto rebuilt = headless("main");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->record().route, "/");
  EXPECT_EQ(rebuilt->record().size, (shell::LogicalSize{480, 740}));
  EXPECT_TRUE(rebuilt->record().visible);
}

TEST_F(Lifecycle, TrayBuildFailureIsReported) {
  build();
  host_->fail_next_tray("no status notifier");
  auto s = tray::install(*app_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "tray build: no status notifier");
}

TEST_F(Lifecycle, QuitEndsTheLoopWithZero) {
  build();
  ASSERT_TRUE(tray::install(*app_));
  // Quit is chosen on Ready, from inside run(), because the test thread is blocked there until the
  // loop ends.
  int code = app_->run([](shell::App& app, shell::RunEvent e) {
    if (e == shell::RunEvent::Ready) app.tray()->choose("quit");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
