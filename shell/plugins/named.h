// A plug-in that is registered in its place but offers no commands in this build: its
// commands are refused as unsupported rather than answered with made-up values.
#pragma once

#include "shell/app.h"

namespace shell::plugins {

std::shared_ptr<Plugin> unavailable(std::string name);

}  // namespace shell::plugins
