// The shell's own "app" plug-in (commands "plugin:app|..."), answered for the calling window.
#pragma once

#include <memory>

#include "shell/app.h"

namespace shell::plugins {

std::shared_ptr<Plugin> app();

}  // namespace shell::plugins
