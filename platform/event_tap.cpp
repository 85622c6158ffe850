#include "platform/event_tap.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_SIM
#include "platform/sim/event_tap.h"
#endif

namespace platform {

EventTaps* event_taps() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return &sim::event_taps();
#endif
  return nullptr;
}

}  // namespace platform
