/*
 * Puts the application's icon in the tray and turns its events into actions. install hands the
 * shell a configuration whose callbacks lead to the two handlers; both the "show" menu item and a
 * left click end in focus_main, which brings the main window back or creates it again.
 */
#include "src/tray.h"

#include "config/context.h"
#include "shell/app.h"
#include "shell/image.h"
#include "src/log_targets.h"

namespace tray {
namespace {

auto logger() { return core_log::module("tray"); }

}  // namespace

shell::Status install(shell::App& app) {
  shell::TrayConfig config;
  config.id = kTrayId;
  config.tooltip = kTooltip;
  // These ids are what handle_menu_event compares against, so both places must change together.
  config.menu = {{"show", "Open Talvo", true}, {"quit", "Quit", true}};
  auto icon = shell::decode_png(config::tray_icon_png());
  if (!icon) return shell::fail("tray icon load: " + icon.error());
  config.icon = std::move(*icon);
  config.icon_as_template = true;
  // The left click is kept for handle_icon_event, which shows the window.
  config.menu_on_left_click = false;
  // Both callbacks hold app by reference, so it must outlive the installed tray.
  config.on_menu = [&app](const std::string& id) { handle_menu_event(app, id); };
  config.on_icon = [&app](const shell::TrayIconEvent& e) { handle_icon_event(app, e); };
  if (auto s = app.install_tray(std::move(config)); !s)
    return shell::fail("tray build: " + s.error());
  return {};
}

void focus_main(shell::App& app) {
  auto log = logger();
  auto main = app.window("main");
  if (!main) {
    const auto* definition = app.context().window("main");
    if (!definition) {
      log->error("main window config not found");
      return;
    }
    auto rebuilt = app.create_window(*definition);
    if (!rebuilt) {
      log->error("main window rebuild failed: {}", rebuilt.error());
      return;
    }
    main = *rebuilt;
  }
  // The window exists from here on, found or rebuilt. Each step below logs its own failure and the
  // next is still tried.
  auto& w = **main;
  if (auto s = w.show(); !s) log->error("main window show failed: {}", s.error());
  if (auto s = w.unminimize(); !s) log->error("main window unminimize failed: {}", s.error());
  if (auto s = w.set_focus(); !s) log->error("main window focus failed: {}", s.error());
}

void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == "show") {
    focus_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // Acting only on the button's release gives one call per click, not a second one for the press.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up) {
    focus_main(app);
  }
}

}  // namespace tray
