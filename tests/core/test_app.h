// A built application on the headless window host, with the real managed state, for the core tests.
#pragma once

#include <future>
#include <memory>

#include "config/context.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "src/audio.h"
#include "src/command_table.h"
#include "src/commands/norik.h"
#include "src/sidecar.h"

namespace testing_support {

struct TestApp {
  std::unique_ptr<shell::App> app;

  explicit TestApp(shell::InvokeHandler handler = dispatch_command) {
    shell::Builder b;
    b.manage<sidecar::BackendState>(std::make_shared<sidecar::BackendState>())
        .manage<audio::AudioRecorder>(audio::AudioRecorder::create())
        .manage<commands::NorikAuthCancel>(std::make_shared<commands::NorikAuthCancel>())
        .invoke_handler(std::move(handler))
        .window_host(std::make_unique<shell::HeadlessWindowHost>());
    app = std::move(*b.build(config::generated_context()));
  }

  // Calls a command as the page would and waits for its one answer.
  shell::Result<shell::json> call(const std::string& command,
                                  shell::json args = shell::json::object(),
                                  const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<shell::Result<shell::json>>>();
    auto future = promise->get_future();
    app->handle_invoke({window, command, std::move(args),
                        shell::Responder([promise](shell::Result<shell::json> r) {
                          promise->set_value(std::move(r));
                        })});
    return future.get();
  }
};

}  // namespace testing_support
