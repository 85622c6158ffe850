// The fixed application context, compiled in: identity, package information, windows,
// application, build and bundle settings, and the default window icon.
#pragma once

#include <cstdint>
#include <span>

#include "shell/context.h"

namespace config {

inline constexpr const char* kProductName = "Talvo";
inline constexpr const char* kVersion = "1.0.2";
inline constexpr const char* kIdentifier = "app.talvo.desktop";

// Builds the whole context. Throws only if a fixed value fails to parse (a build error).
shell::Context generated_context();

// The tray's template icon: a 44 x 44 PNG of the product mark, black with alpha.
std::span<const uint8_t> tray_icon_png();

}  // namespace config
