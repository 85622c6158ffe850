// The logging plug-in: standard output and a file in the application's log directory, a
// global level and per-target-prefix overrides.
#pragma once

#include "shell/app.h"
#include "shell/log.h"

namespace shell::plugins {

struct LogTargets {
  bool stdout_target = true;
  log::Level stdout_level = log::Level::trace;  // the lowest level standard output shows
  std::string file_name;  // base name in the log directory; ".log" is added. Empty: no file.
  log::Level global = log::Level::info;
  std::vector<log::Override> overrides;
};

std::shared_ptr<Plugin> log(LogTargets targets);

}  // namespace shell::plugins
