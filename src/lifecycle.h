// The handlers the shell runs over the application's life: the start-up hook, deep links,
// second launches, window and run events, and bringing the main window back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace audio {
class AudioRecorder;
}
namespace sidecar {
struct BackendState;
}

namespace lifecycle {

// The one-time start-up hook. Main thread, once the configured windows exist.
void setup_app(shell::App& app, const std::shared_ptr<audio::AudioRecorder>& recorder,
               const std::shared_ptr<sidecar::BackendState>& state);
void handle_deep_link(shell::App& app, const std::vector<std::string>& urls);
void handle_second_instance(shell::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);
void handle_window_event(shell::App& app, sidecar::BackendState& state,
                         const shell::WindowPtr& window, shell::WindowEvent& event);
void handle_run_event(shell::App& app, sidecar::BackendState& state, shell::RunEvent event);
// Shows, unminimizes and focuses "main". Any thread: the window calls run on the main loop.
void show_main_window(shell::App& app);

}  // namespace lifecycle
