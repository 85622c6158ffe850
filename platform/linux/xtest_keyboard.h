// Synthetic keyboard events on an X11 display through XTest. A key event that carries a Unicode
// string types its character (surrogate pairs are joined) with the key that gives it unmodified
// in the current group, or else through a spare keycode mapped to the character's keysym; spare
// mappings change in batches planned from the text announced by will_type, and are cleared a
// moment after the last event source is released, so no mapping stays changed. The V and C key
// codes with the Command flag send Control+V and Control+C (Control+Shift+V/C into terminals).
#pragma once

#include <memory>

#include "platform/keyboard.h"
#include "platform/linux/x11_workspace.h"

namespace platform::x11 {

// Opens its own display connection on the first event source.
std::unique_ptr<Keyboard> make_xtest_keyboard(X11Workspace& workspace);

// Clears the spare keycodes at once (the process ends): `keyboard` is one made above.
void clear_spare_keycodes(Keyboard& keyboard);

// The keysym that types a character: Return and Tab for line feed and tab, Latin-1 characters
// as themselves, anything else as 0x01000000 + the code point.
unsigned long keysym_for(char32_t c);

}  // namespace platform::x11
