// The facilities of one desktop, handed out as one set. The process selects a set once at
// start-up (platform/platform.h); every facility accessor (keyboard(), clipboard(),
// audio::default_host(), ...) answers from the selected set. Every member of a set is present:
// a facility the desktop lacks is an object whose calls fail with a message saying why.
//
// Sets are built in one place per desktop: platform/sim/facilities.cpp (the simulated desktop,
// builds with TALVO_WITH_SIM) and platform/linux/facilities.cpp (this machine's own, with the real
// backends CMake found: TALVO_WITH_X11, TALVO_WITH_PORTAUDIO, TALVO_WITH_LIBSECRET).
#pragma once

#include <memory>
#include <string>

#include "platform/accessibility.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/event_tap.h"
#include "platform/hotkeys.h"
#include "platform/keyboard.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "platform/workspace.h"

namespace platform {

struct Facilities {
  std::string name;  // "sim", "x11", "linux" (no display): for logs and messages
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<EventTaps> event_taps;
  std::shared_ptr<HotkeyRegistrar> hotkeys;
  std::shared_ptr<KeychainStore> keychains;
  std::shared_ptr<audio::Host> audio;
  std::shared_ptr<Opener> opener;
};

// The selected set. Any thread; the reference stays valid for the whole process.
const Facilities& facilities();

// The set builders, one per desktop; each is called once, on first selection.
Facilities linux_facilities();
#ifdef TALVO_WITH_SIM
Facilities sim_facilities();
#endif

// A set where every facility refuses, each with its own message; builders start from it and
// replace what their desktop has.
Facilities unavailable_facilities(std::string name);

// Refusing facilities with a given message (for example a Wayland session's).
std::shared_ptr<Keyboard> unavailable_keyboard(std::string reason);
std::shared_ptr<Clipboard> unavailable_clipboard(std::string reason);
std::shared_ptr<EventTaps> unavailable_event_taps(std::string reason);
std::shared_ptr<HotkeyRegistrar> unavailable_hotkeys(std::string reason);
std::shared_ptr<audio::Host> unavailable_audio(std::string reason);
// The workspace and accessibility of a desktop that has none: nothing is frontmost, the
// process is never trusted.
std::shared_ptr<Workspace> unavailable_workspace();
std::shared_ptr<Accessibility> unavailable_accessibility();
std::shared_ptr<KeychainStore> unavailable_keychains();

// A non-owning handle to a facility that lives for the whole process (a backend's singleton).
template <class T>
std::shared_ptr<T> unowned(T& facility) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &facility);
}

}  // namespace platform
