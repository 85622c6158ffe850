// Synthetic keyboard events on an X11 display through XTest. A key event that carries a Unicode
// string types its character (surrogate pairs are joined) with a key that gives it in some group
// of the layout, as Caps Lock and Num Lock make clients read it (a group latch reaches another
// group than the current one), or else through a spare keycode mapped to the character's
// keysym; spare mappings change in batches planned from the text announced by will_type
// (platform/linux/typing_plan.h), and are cleared a moment after the last event source is
// released, so no mapping stays changed. What a process maps is recorded on the root window;
// the keyboard's start clears what a process that is gone (killed while typing) left mapped.
// The V and C key codes with the Command flag send Control+V and Control+C (Control+Shift+V/C
// into terminals).
#pragma once

#include <memory>

#include "platform/keyboard.h"
#include "platform/linux/x11_workspace.h"

namespace platform::x11 {

// Opens its own display connection on the first event source.
std::unique_ptr<Keyboard> make_xtest_keyboard(X11Workspace& workspace);

// Clears the spare keycodes at once (the process ends): `keyboard` is one made above.
void clear_spare_keycodes(Keyboard& keyboard);

// Clears the spare keycodes that processes now gone (killed while typing) left mapped, as
// their records on the root window name them, where they still hold what those processes
// wrote. A keyboard made above does it when it starts.
void clear_leftover_spare_keycodes();

// The keysym that types a character: Return and Tab for line feed and tab, Latin-1 characters
// as themselves, anything else as 0x01000000 + the code point.
unsigned long keysym_for(char32_t c);

}  // namespace platform::x11
