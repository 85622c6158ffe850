// The fixed application context, compiled in: identity, package information, windows,
// application, build and bundle settings, and the default window icon.
#pragma once

#include "shell/context.h"

namespace config {

inline constexpr const char* kProductName = "Talvo";
inline constexpr const char* kVersion = "1.0.2";
inline constexpr const char* kIdentifier = "app.talvo.desktop";

// Builds the whole context. Throws only if a fixed value fails to parse (a build error).
shell::Context generated_context();

}  // namespace config
