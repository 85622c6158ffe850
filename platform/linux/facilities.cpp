// This machine's own facility set: the real backends the build has, the refusing ones for the
// rest. Which real backends are built is chosen by CMake (TALVO_WITH_X11, TALVO_WITH_PORTAUDIO,
// TALVO_WITH_PULSEAUDIO, TALVO_WITH_LIBSECRET).
#include "platform/facilities.h"

#ifdef TALVO_WITH_X11
#include "platform/linux/x11_hotkeys.h"
#endif
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_PORTAUDIO
#include "platform/linux/portaudio_audio.h"
#endif
#ifdef TALVO_WITH_PULSEAUDIO
#include "platform/linux/pulse_audio.h"
#endif
#ifdef TALVO_WITH_LIBSECRET
#include "platform/linux/secret_service_keychain.h"
#endif

namespace platform {
namespace {

#ifdef TALVO_WITH_X11
// Connects each application to $DISPLAY; without a reachable display its registrations fail
// with the reason.
class X11HotkeyRegistrar final : public HotkeyRegistrar {
 public:
  std::unique_ptr<GlobalHotkeys> connect() override {
    std::string why_not;
    if (auto x11 = make_x11_global_hotkeys(&why_not)) return x11;
    return unavailable_hotkeys(why_not)->connect();
  }
};
#endif

#ifdef TALVO_WITH_LIBSECRET
class SecretServiceStore final : public KeychainStore {
 public:
  KeychainResult<std::unique_ptr<Keychain>> open(const std::string& path) override {
    return open_secret_service_keychain(path);
  }
};
#endif

}  // namespace

Facilities linux_facilities() {
  Facilities set = unavailable_facilities("linux");
#ifdef TALVO_WITH_X11
  set.hotkeys = std::make_shared<X11HotkeyRegistrar>();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  // The desktop the process finds: X11 with a display; a Wayland session (where X11 reaches
  // only X clients) and no display at all refuse, naming X11 as what is supported.
  if (x11::detect_session() == x11::Session::X11) {
    auto& desktop = x11::backends();
    set.name = "x11";
    set.keyboard = unowned(*desktop.keyboard);
    set.clipboard = unowned(*desktop.clipboard);
    set.workspace = unowned(*desktop.workspace);
    set.accessibility = unowned(*desktop.accessibility);
    set.event_taps = unowned<EventTaps>(*desktop.event_taps);
  } else {
    set.keyboard = unavailable_keyboard(x11::refusal("typing and pasting into other applications"));
    set.clipboard = unavailable_clipboard(x11::refusal("the clipboard"));
    set.event_taps = unavailable_event_taps(x11::refusal("modifier-only hot keys"));
    if (x11::detect_session() == x11::Session::Wayland)
      set.hotkeys = unavailable_hotkeys(x11::refusal("global hot keys"));
  }
#endif
#ifdef TALVO_WITH_PORTAUDIO
  set.audio = unowned(audio::portaudio_host());
#endif
#ifdef TALVO_WITH_PULSEAUDIO
  // The sound server's sources where one runs (PulseAudio, or PipeWire's PulseAudio interface);
  // ALSA's devices without one.
  set.audio = audio::make_sound_server_host(set.audio);
#endif
#ifdef TALVO_WITH_LIBSECRET
  set.keychains = std::make_shared<SecretServiceStore>();
#endif
  return set;
}

}  // namespace platform
