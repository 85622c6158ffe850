/*
 * Copies the plug-in's targets into the logging configuration when the application initializes it,
 * and reports success even when the log file or its directory cannot be had.
 */
#include "shell/plugins/log.h"

namespace shell::plugins {
namespace {

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogTargets targets) : targets_(std::move(targets)) {}
  std::string_view name() const override { return "log"; }

  Status initialize(App& app) override {
    log::Config config;
    config.stdout_target = targets_.stdout_target;
    config.stdout_level = targets_.stdout_level;
    config.global = targets_.global;
    config.overrides = targets_.overrides;
    config.file_name = targets_.file_name;
    std::string dir_error;
    if (!targets_.file_name.empty()) {
      if (auto dir = app.paths().app_log_dir()) {
        config.file_dir = *dir;
      } else {
        // Kept until after configure: a warning written here would go out before the targets and
        // levels are set. file_dir then stays unset.
        dir_error = dir.error();
      }
    }
    auto opened = log::configure(config);
    // A log file that cannot be opened is not fatal: standard output still gets every line.
    if (!opened) log::get("shell::log")->warn("{}", opened.error());
    if (!dir_error.empty()) log::get("shell::log")->warn("log directory: {}", dir_error);
    return {};
  }

 private:
  LogTargets targets_;
};

}  // namespace

std::shared_ptr<Plugin> log(LogTargets targets) {
  return std::make_shared<LogPlugin>(std::move(targets));
}

}  // namespace shell::plugins
