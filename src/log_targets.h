// Log targets of the native core: every module logs with its module path as the target, so the
// "talvo_desktop_lib" override (debug) covers the whole core.
#pragma once

#include "shell/log.h"

namespace core_log {
inline constexpr const char* kLib = "talvo_desktop_lib";
inline auto lib() { return shell::log::get(kLib); }
inline auto module(const char* name) { return shell::log::get(std::string(kLib) + "::" + name); }
}  // namespace core_log
