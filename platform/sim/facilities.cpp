// The simulated desktop's facility set: every facility is the in-process simulation.
#include "platform/facilities.h"

#include "platform/sim/audio.h"
#include "platform/sim/desktop.h"
#include "platform/sim/event_tap.h"
#include "platform/sim/hotkeys.h"
#include "platform/sim/keychain.h"
#include "platform/sim/opener.h"

namespace platform {

// Designated initializers must follow the order in which Facilities declares its fields. Event
// taps, hotkeys, keychains and opener come from function-local statics, so a second call refers to
// the same objects, and whatever a test sets or records on them is seen through every set.
Facilities sim_facilities() {
  sim::Desktop& desktop = sim::desktop();
  return Facilities{
      .name = "sim",
      .keyboard = unowned(desktop.keyboard()),
      .clipboard = unowned(desktop.clipboard()),
      .workspace = unowned(desktop.workspace()),
      .accessibility = unowned(desktop.accessibility()),
      .event_taps = unowned<EventTaps>(sim::event_taps()),
      .hotkeys = unowned<HotkeyRegistrar>(sim::hotkeys()),
      .keychains = unowned<KeychainStore>(sim::keychain()),
      .audio = unowned<audio::Host>(sim::audio_host()),
      .opener = unowned<Opener>(sim::opener()),
  };
}

}  // namespace platform
