// Global hot keys on an X11 display: passive key grabs on the root window (XGrabKey), one per
// combination and per state of the NumLock and CapsLock locks, so that a combination works
// whatever locks are on. A grab that another client holds is refused by the server (BadAccess)
// and reported as held by another application. While a combination's key is held the keyboard
// is let go again (so keys sent meanwhile reach the focused application); its release is then
// seen in XInput 2 raw events. So that repeats of the held key do not take the keyboard again
// (the focused window would lose and regain the focus at each), a combination's main key does
// not autorepeat while the combination's modifiers are down; a start after a crash turns on
// again what a run left off.
#pragma once

#include <memory>
#include <string>

#include "platform/hotkeys.h"

namespace platform {

// Connects to `display_name` (null: $DISPLAY). Null with the reason in `why_not` when no display
// can be opened.
std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys(const char* display_name,
                                                       std::string* why_not);

// The same on $DISPLAY.
std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys(std::string* why_not);

}  // namespace platform
