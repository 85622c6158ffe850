// Reads the text selected in the frontmost application by a synthetic Command+C through the
// clipboard, which is put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace selection {

// Written to the clipboard before the copy keystroke: a clipboard that still holds it afterwards
// means nothing was copied.
inline constexpr std::string_view kCaptureSentinel = "\x01talvo-capture-sentinel\x01";

// The selected text (possibly empty), or none when nothing was copied within 150 ms.
// Blocking; runs on a pool thread.
[[nodiscard]] shell::Result<std::optional<std::string>> capture_selection();

}  // namespace selection
