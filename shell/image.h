// Decoding of the PNG images the shell compiles in (tray icon): 8-bit RGBA or RGB,
// not interlaced, every row filter.
#pragma once

#include <cstdint>
#include <span>

#include "shell/context.h"
#include "shell/result.h"

namespace shell {

[[nodiscard]] Result<Icon> decode_png(std::span<const uint8_t> png);

}  // namespace shell
