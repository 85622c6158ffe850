// The shell's own "event" plug-in (commands "plugin:event|..."), answered for the calling window.
#pragma once

#include <memory>

#include "shell/app.h"

namespace shell::plugins {

std::shared_ptr<Plugin> event();

}  // namespace shell::plugins
