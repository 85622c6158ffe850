// The overlay window's native side: show, hide and place it centred near the bottom of the
// monitor under the mouse pointer. Main thread.
#pragma once

#include "shell/result.h"
#include "shell/window.h"

namespace shell {
class App;
}

namespace commands {

// Places the overlay under the cursor, `bottom_margin` logical pixels above the bottom edge of
// the chosen monitor's full frame. Falls back to the primary monitor when the cursor's monitor
// cannot be found; no primary monitor leaves the window where it is.
[[nodiscard]] shell::Status reposition_overlay_under_cursor(shell::App& app, shell::Window& overlay,
                                                            double bottom_margin);

[[nodiscard]] shell::Status set_overlay_visible(shell::App& app, bool visible, bool reposition,
                                                double bottom_margin);

[[nodiscard]] shell::Status reposition_overlay(shell::App& app, double bottom_margin);

}  // namespace commands
