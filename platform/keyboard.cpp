#include "platform/keyboard.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_SIM
#include "platform/sim/desktop.h"
#endif

namespace platform {
namespace {

// This desktop has no synthetic keyboard events yet: no event source can be created.
class UnavailableKeyboard final : public Keyboard {
 public:
  Result<std::unique_ptr<EventSource>> create_source() override {
    return fail("keyboard events are not available on this desktop");
  }
  void post(const KeyEvent& /*event*/) override {}
};

}  // namespace

Keyboard& keyboard() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return sim::desktop().keyboard();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  if (x11::detect_session() == x11::Session::X11) return *x11::backends().keyboard;
#endif
  static UnavailableKeyboard unavailable;
  return unavailable;
}

}  // namespace platform
