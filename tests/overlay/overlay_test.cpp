/*
 * Runs the overlay's placement and visibility commands through the real command table against a
 * headless window host. A test makes the overlay window, describes the monitors and the cursor,
 * invokes a command by name with JSON arguments, then reads the outcome from the window's record,
 * the command's answer and the captured log. The window has to be made before the command, which
 * looks it up and fails without it. Failures of the shell are injected per window operation. The
 * last test calls the pinning to all workspaces directly.
 */
#include "src/overlay.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell/app.h"
#include "shell/headless.h"
#include "shell/log.h"
#include "src/command_table.h"
#include "src/spaces.h"
#include "tests/support/log_capture.h"

namespace {

using shell::Monitor;

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = std::make_unique<shell::HeadlessWindowHost>();
    // Ownership moves to the builder on the next lines, so the plain pointer is taken first; it is
    // used to change the screen during a test.
    host_ = host.get();
    shell::Context ctx;
    ctx.identifier = "dev.talvo.test";
    auto app = shell::Builder().window_host(std::move(host)).build(std::move(ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    sink_ = std::make_shared<testing_support::LineSink>();
    shell::log::add_sink(sink_);
  }
  // The log's sinks outlive the fixture, so without this the sink would go on collecting the lines
  // of later tests.
  void TearDown() override { shell::log::remove_sink(sink_); }

  // The overlay window as the context defines it: hidden, at the origin.
  std::shared_ptr<shell::HeadlessWindow> make_overlay(double width = 300, double height = 56) {
    shell::WindowConfig c;
    c.label = "overlay";
    c.url = "overlay.html";
    c.width = width;
    c.height = height;
    c.x = 0;
    c.y = 0;
    c.visible = false;
    auto w = app_->create_window(c);
    EXPECT_TRUE(w);
    // The cast reaches the headless window's `record()` and `fail_next()`, which the tests need.
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(*w);
  }
  // `primary` is an index into `monitors`; with an empty list, 0 points at nothing and so means no
  // primary monitor. The cursor is in physical pixels.
  void screen(std::vector<Monitor> monitors, size_t primary, shell::PhysicalPosition cursor) {
    auto s = host_->screen();
    s->monitors = std::move(monitors);
    s->primary = primary;
    s->cursor = cursor;
  }
  shell::Result<shell::json> invoke(const std::string& command, shell::json args) {
    // Starts as an error, so a command that never responds is seen as a failure. The responder
    // writes to this local by reference, so the answer has to come before dispatch returns.
    shell::Result<shell::json> answer = shell::fail("no answer");
    shell::Invoke call{
        "overlay", command, std::move(args),
        shell::Responder([&](shell::Result<shell::json> r) { answer = std::move(r); })};
    EXPECT_TRUE(commands::dispatch(commands::table(), *app_, call));
    return answer;
  }

  shell::HeadlessWindowHost* host_ = nullptr;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<testing_support::LineSink> sink_;
};

TEST_F(Overlay, PlacementExamples) {
  const Monitor fhd_left{"a", {0, 0}, {1920, 1080}, 1.0};
  const Monitor fhd_right{"b", {1920, 0}, {1920, 1080}, 1.0};
  const Monitor retina{"r", {0, 0}, {2880, 1800}, 2.0};     // logical 0,0 1440x900
  const Monitor beside{"s", {1440, 0}, {1920, 1080}, 1.0};  // logical 1440,0 1920x1080
  const Monitor small_right{"c", {1920, 0}, {1280, 1024}, 1.0};
  // The expected spot is centred across the monitor and `margin` above its bottom, in logical
  // units, with a window 56 high. First case: x = 1920 + (1920 - 300) / 2 = 2730, y = 1080 - 56 -
  // 150 = 874. On the Retina monitor, 1440x900 logical: x = (1440 - 300) / 2 = 570, y = 900 - 56 -
  // 150 = 694.
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    size_t primary;
    shell::PhysicalPosition cursor;
    double window_width;
    double margin;
    shell::LogicalPosition expected;
    std::string warning;  // empty: none
  } cases[] = {
      {"cursor on the secondary monitor",
       {fhd_left, fhd_right},
       0,
       {2500, 500},
       300,
       150,
       {2730, 874},
       ""},
      {"no rounding", {fhd_left, fhd_right}, 0, {2500, 500}, 301, 150, {2729.5, 874}, ""},
      // The cursor is divided by the primary scale (2000/2 = 1000 lies on the Retina monitor);
      // undivided it would fall on the monitor beside it.
      {"retina primary, cursor on it", {retina, beside}, 0, {2000, 600}, 300, 150, {570, 694}, ""},
      {"retina primary, cursor beside it",
       {retina, beside},
       0,
       {3000, 400},
       300,
       80,
       {2250, 944},
       ""},
      {"right edge belongs to the next monitor",
       {fhd_left, small_right},
       0,
       {1920, 100},
       300,
       150,
       {2410, 818},
       ""},
      {"right edge of the only monitor",
       {fhd_left},
       0,
       {1920, 100},
       300,
       150,
       {810, 874},
       "overlay reposition: cursor=(1920,100) вне всех 1 мониторов → fallback primary"},
      {"bottom edge is outside",
       {fhd_left, fhd_right},
       1,
       {100, 1080},
       300,
       150,
       {2730, 874},
       "overlay reposition: cursor=(100,1080) вне всех 2 мониторов → fallback primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto overlay = make_overlay(c.window_width);
    screen(c.monitors, c.primary, c.cursor);
    auto r = invoke("reposition_overlay", {{"bottomMargin", c.margin}});
    ASSERT_TRUE(r) << r.error();
    // Success is answered with JSON null.
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(overlay->record().position, c.expected);
    // Cases with an empty `warning` check the position alone; they do not assert that the log
    // stayed quiet.
    if (!c.warning.empty()) {
      EXPECT_TRUE(sink_->has(c.warning)) << c.warning;
    }
  }
}

TEST_F(Overlay, InfoLineShowsThePhysicalInputs) {
  // An odd width puts the window on a half pixel, 1920 + (1920 - 301) / 2 = 2729.5, so the line
  // also shows that the result is not rounded.
  auto overlay = make_overlay(301, 56);
  screen({{"a", {0, 0}, {1920, 1080}, 1.0}, {"b", {1920, 0}, {1920, 1080}, 1.0}}, 0, {2500, 500});
  ASSERT_TRUE(invoke("reposition_overlay", {{"bottomMargin", 150.0}}));
  EXPECT_TRUE(
      sink_->has("overlay reposition: mon_phys=(1920,0 1920x1080 @1) win_phys=301x56 @1 → "
                 "logical=(2729.5,874)"));
}

TEST_F(Overlay, NoMonitorsAndNoPrimaryLeaveTheWindowInPlace) {
  auto overlay = make_overlay();
  // Moved off the origin first, since a window left in place and one reset to 0,0 would otherwise
  // look the same.
  ASSERT_TRUE(overlay->set_position({12, 34}));
  screen({}, 0, {5, 5});
  auto r = invoke("reposition_overlay", {{"bottomMargin", 150.0}});
  // Having nowhere to place the window is not an error for the caller; only the log tells of it.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(overlay->record().position, (shell::LogicalPosition{12, 34}));
  EXPECT_TRUE(
      sink_->has("overlay reposition: cursor=(5,5) вне всех 0 мониторов → fallback primary"));
}

TEST_F(Overlay, ShowPlacesFirstAndHideDoesNotMove) {
  auto overlay = make_overlay();
  screen({{"a", {0, 0}, {1920, 1080}, 1.0}}, 0, {100, 100});
  ASSERT_TRUE(invoke("set_overlay_visible",
                     {{"visible", true}, {"reposition", true}, {"bottomMargin", 80.0}}));
  EXPECT_TRUE(overlay->record().visible);
  EXPECT_EQ(overlay->record().position, (shell::LogicalPosition{810, 944}));

  // The cursor is now on the second monitor and the margin differs, so a placement would give
  // 2730,1014. The unchanged 810,944 shows that hiding ignores `reposition`.
  screen({{"a", {0, 0}, {1920, 1080}, 1.0}, {"b", {1920, 0}, {1920, 1080}, 1.0}}, 0, {2500, 100});
  ASSERT_TRUE(invoke("set_overlay_visible",
                     {{"visible", false}, {"reposition", true}, {"bottomMargin", 10.0}}));
  EXPECT_FALSE(overlay->record().visible);
  EXPECT_EQ(overlay->record().position, (shell::LogicalPosition{810, 944}));

  // The cursor is still on the second monitor: showing without `reposition` keeps the old place.
  ASSERT_TRUE(invoke("set_overlay_visible",
                     {{"visible", true}, {"reposition", false}, {"bottomMargin", 10.0}}));
  EXPECT_TRUE(overlay->record().visible);
  EXPECT_EQ(overlay->record().position, (shell::LogicalPosition{810, 944}));
}

TEST_F(Overlay, ShellFailures) {
  auto overlay = make_overlay();
  screen({{"a", {0, 0}, {1920, 1080}, 1.0}}, 0, {100, 100});

  // An injected failure is used up by one call, so it is set again before each command that should
  // meet it.
  overlay->fail_next("set_position", "moved away");
  EXPECT_EQ(invoke("reposition_overlay", {{"bottomMargin", 80.0}}).error(),
            "reposition overlay: moved away");

  // A failed placement only warns; the window is shown where it was.
  overlay->fail_next("set_position", "moved away");
  ASSERT_TRUE(invoke("set_overlay_visible",
                     {{"visible", true}, {"reposition", true}, {"bottomMargin", 80.0}}));
  EXPECT_TRUE(sink_->has("overlay reposition under cursor: moved away"));
  EXPECT_TRUE(overlay->record().visible);
  // Both placements failed, so the window is still at the origin where it was made.
  EXPECT_EQ(overlay->record().position, (shell::LogicalPosition{0, 0}));

  // Unlike a failed placement, a failed hide or show is returned to the caller, with the requested
  // state in the message.
  overlay->fail_next("hide", "no hide");
  EXPECT_EQ(invoke("set_overlay_visible",
                   {{"visible", false}, {"reposition", false}, {"bottomMargin", 0.0}})
                .error(),
            "set overlay visible=false: no hide");
  overlay->fail_next("show", "no show");
  EXPECT_EQ(invoke("set_overlay_visible",
                   {{"visible", true}, {"reposition", false}, {"bottomMargin", 0.0}})
                .error(),
            "set overlay visible=true: no show");
}

// No window is made here. Even hiding, which would leave nothing to see, reports the missing
// window.
TEST_F(Overlay, MissingWindow) {
  EXPECT_EQ(invoke("reposition_overlay", {{"bottomMargin", 80.0}}).error(),
            "overlay window not found");
  EXPECT_EQ(invoke("set_overlay_visible",
                   {{"visible", false}, {"reposition", false}, {"bottomMargin", 80.0}})
                .error(),
            "overlay window not found");
}

TEST_F(Overlay, PinnedToAllSpaces) {
  auto overlay = make_overlay();
  EXPECT_TRUE(spaces::pin_to_all_spaces(*overlay));
  EXPECT_TRUE(overlay->record().on_all_workspaces);

  auto other = make_overlay();
  other->fail_next("set_on_all_workspaces", "no native window");
  // Still true although the window refused: the failure shows only in the log line and in the
  // unchanged record.
  EXPECT_TRUE(spaces::pin_to_all_spaces(*other));
  EXPECT_FALSE(other->record().on_all_workspaces);
  EXPECT_TRUE(sink_->has("overlay ns_window unavailable: no native window"));
}

}  // namespace
