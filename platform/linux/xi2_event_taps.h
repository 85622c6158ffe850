// Keyboard event taps on an X11 display through XInput 2 raw key events on the root window.
// Raw events report every key of every keyboard, left and right modifiers apart, whichever
// window has the focus, but only listen: an X client cannot withhold keys from the others, so
// a tap's "drop" answer changes nothing here. Modifier keys arrive as flags-changed events with
// the Mac key codes of the core (Control and Alt as Control and Option, Super as Command) and
// the flags of every modifier then down; Esc and other keys as key-down and key-up events.
// The Fn key of a PC keyboard is handled inside the keyboard and never reaches the X server.
// Listening needs no grant on X11: the Input Monitoring check answers whether the server
// offers XInput 2, the Accessibility checks answer yes.
#pragma once

#include <memory>

#include "platform/event_tap.h"

namespace platform::x11 {

std::unique_ptr<EventTaps> make_xi2_event_taps();

// The core's key code of an X keysym (0xFFFF: a key the core does not know) and whether it is
// a modifier key.
struct MacKey {
  uint16_t key_code;
  bool modifier;
  uint64_t flag;  // the modifier's device-independent flag, 0 for other keys
};
MacKey mac_key_for(unsigned long keysym);

}  // namespace platform::x11
