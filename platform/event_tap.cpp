/*
 * Tries the desktops in order: the simulated one when selected, then an X11 session's backend,
 * else null; each branch is compiled only with its desktop.
 */
#include "platform/event_tap.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_SIM
#include "platform/sim/event_tap.h"
#endif

namespace platform {

EventTaps* event_taps() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return &sim::event_taps();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  if (x11::detect_session() == x11::Session::X11) return x11::backends().event_taps.get();
#endif
  return nullptr;
}

}  // namespace platform
