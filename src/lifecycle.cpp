#include "src/lifecycle.h"

#include <fmt/ranges.h>

#include "shell/plugins/deep_link.h"
#include "src/audio.h"
#include "src/hotkey.h"
#include "src/log_targets.h"
#include "src/paste.h"
#include "src/sidecar.h"
#include "src/spaces.h"
#include "src/tray.h"

namespace lifecycle {

namespace {
constexpr std::string_view kSchemePrefix = "talvo://";
}

void setup_app(shell::App& app, const std::shared_ptr<audio::AudioRecorder>& recorder,
               const std::shared_ptr<sidecar::BackendState>& state) {
  auto log = core_log::lib();
  // 1-2: deep links present at launch, then the listener for later ones.
  if (auto deep_link = app.plugin<shell::plugins::DeepLinkPlugin>()) {
    auto urls = deep_link->get_current();
    if (!urls) {
      log->warn("read startup deep link URLs failed: {}", urls.error());
    } else if (*urls) {
      log->info("startup deep link URLs: {}", **urls);
      show_main_window(app);
    }
    deep_link->on_open_url(
        [&app](const std::vector<std::string>& list) { handle_deep_link(app, list); });
  }
  recorder->attach_app(app);
  if (auto s = sidecar::spawn(app, *state); !s) {
    // A build without the local backend is a normal set-up, not a failure of each start.
    if (!sidecar::binary_path(app, "talvo-backend"))
      log->info("local recognition backend not installed; local recognition is off ({})",
                s.error());
    else
      log->error("sidecar spawn failed: {}", s.error());
  }
  if (auto s = hotkey::install(app); !s) log->error("hotkey install failed: {}", s.error());
  if (auto s = tray::install(app); !s) log->error("tray install failed: {}", s.error());
  if (auto overlay = app.window("overlay")) {
    if (auto s = spaces::pin_to_all_spaces(**overlay); !s) {
      log->warn("pin overlay to all spaces failed: {}", s.error());
    }
  } else {
    log->warn("overlay window missing at setup; spaces pinning skipped");
  }
}

void handle_deep_link(shell::App& app, const std::vector<std::string>& urls) {
  core_log::lib()->info("deep link URLs: {}", urls);
  show_main_window(app);
}

void handle_second_instance(shell::App& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  for (const auto& arg : args) {
    if (arg.size() >= kSchemePrefix.size() && std::string_view(arg).starts_with(kSchemePrefix)) {
      core_log::lib()->info("single-instance deep link: {}", args);
      show_main_window(app);
      return;
    }
  }
  // A bare launch (the executable alone, as a desktop's menu entry starts it) is the user's way
  // back to a hidden main window where the desktop has no reopen event of its own.
  if (args.size() == 1) {
    core_log::lib()->info("second launch without arguments: showing the main window");
    show_main_window(app);
  }
}

void handle_window_event(shell::App& /*app*/, sidecar::BackendState& state,
                         const shell::WindowPtr& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::CloseRequested && window->label() == "main") {
    event.prevent_close = true;
    if (auto s = window->hide(); !s)
      core_log::lib()->error("main window hide on close failed: {}", s.error());
    return;
  }
  if (event.kind == shell::WindowEventKind::Destroyed) sidecar::stop(state);
}

void handle_run_event(shell::App& /*app*/, sidecar::BackendState& state, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  sidecar::stop(state);
  // A restore still waiting for its paste to land is dropped, as the process ends anyway.
  paste::stop_restores();
}

void show_main_window(shell::App& app) {
  auto log = core_log::lib();
  auto main = app.window("main");
  if (!main) {
    log->warn("main window not found for deep link");
    return;
  }
  app.run_on_main([w = *main, log] {
    if (auto s = w->show(); !s) log->warn("show main window for deep link failed: {}", s.error());
    if (auto s = w->unminimize(); !s)
      log->warn("unminimize main window for deep link failed: {}", s.error());
    if (auto s = w->set_focus(); !s)
      log->warn("focus main window for deep link failed: {}", s.error());
  });
}

}  // namespace lifecycle
