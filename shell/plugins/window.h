// The shell's own "window" plug-in (commands "plugin:window|..."), answered for the calling window.
#pragma once

#include <memory>

#include "shell/app.h"

namespace shell::plugins {

std::shared_ptr<Plugin> window();

}  // namespace shell::plugins
