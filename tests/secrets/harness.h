// A headless application with the command table, for tests that go through the dispatcher.
#pragma once

#include <future>
#include <memory>

#include "config/context.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "src/command_table.h"
#include "src/commands/norik.h"

namespace talvo_test {

// Builds an application on a headless window host and sends it commands as if they came from the
// "main" window. The builder takes ownership of the host, and the harness keeps a plain pointer
// that is valid as long as the host lives. start() returns without waiting for the answer, so a
// test can have several commands under way, while call() blocks until its command has answered.
class AppHarness {
 public:
  AppHarness() {
    auto host = std::make_unique<shell::HeadlessWindowHost>();
    host_ = host.get();
    auto built =
        shell::Builder()
            .window_host(std::move(host))
            .manage<commands::NorikAuthCancel>(std::make_shared<commands::NorikAuthCancel>())
            .invoke_handler(dispatch_command)
            .build(config::generated_context());
    app_ = std::move(*built);
    for (const auto& w : app_->context().windows) {
      // main_ stays null when the configuration has no window labelled "main".
      if (w.label == "main")
        main_ = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app_->create_window(w));
    }
  }

  // Starts a command through the dispatcher; the future holds its answer.
  std::future<shell::Result<shell::json>> start(const std::string& command, shell::json args) {
    // Shared with the responder, because start() may return before the command answers and the
    // promise must outlive it.
    auto promise = std::make_shared<std::promise<shell::Result<shell::json>>>();
    auto future = promise->get_future();
    shell::Invoke call{"main", command, std::move(args),
                       shell::Responder([promise](shell::Result<shell::json> r) {
                         // A promise takes one value; a second answer to the same call would throw
                         // std::future_error.
                         promise->set_value(std::move(r));
                       })};
    commands::dispatch(commands::table(), *app_, call);
    return future;
  }
  shell::Result<shell::json> call(const std::string& command, shell::json args) {
    return start(command, std::move(args)).get();
  }

  shell::App& app() { return *app_; }
  shell::HeadlessWindowHost& host() { return *host_; }
  std::shared_ptr<shell::HeadlessWindow> main_window() { return main_; }

 private:
  shell::HeadlessWindowHost* host_ = nullptr;
  std::unique_ptr<shell::App> app_;
  // Declared after app_, so it is released before the application is destroyed.
  std::shared_ptr<shell::HeadlessWindow> main_;
};

}  // namespace talvo_test
