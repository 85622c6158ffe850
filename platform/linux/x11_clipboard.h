// The CLIPBOARD selection of an X11 display. A thread of its own keeps a hidden window on its
// own connection: it takes the selection for what the application writes and answers other
// clients' requests for it (TARGETS, UTF-8 and Latin-1 text, PNG images, large values by the
// INCR protocol) for as long as the application runs or until another client takes the
// selection; it reads the current owner's text or PNG image for the saves of paste and capture.
// When the application quits, a clipboard manager is asked to keep what it owned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace platform::x11 {

std::unique_ptr<Clipboard> make_x11_clipboard();

// Asks the running clipboard manager to keep a copy of what `clipboard` (one made above) owns;
// nothing to do when it owns nothing. Fails when no manager runs, or it refuses or does not
// answer in time.
[[nodiscard]] Status hand_over_clipboard(Clipboard& clipboard);

// PNG encoding and decoding of clipboard images (through gdk-pixbuf).
[[nodiscard]] Result<std::vector<uint8_t>> encode_png(const ClipboardImage& image);
[[nodiscard]] Result<ClipboardImage> decode_png(const std::vector<uint8_t>& png);

}  // namespace platform::x11
