/*
 * Picks the clipboard backend on each call: the simulation if selected, else X11 in an X11
 * session, else a fallback whose open always fails.
 */
#include "platform/clipboard.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_SIM
#include "platform/sim/desktop.h"
#endif

namespace platform {
namespace {

class UnavailableClipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> open() override {
    return fail("the clipboard is not available on this desktop");
  }
};

}  // namespace

Clipboard& clipboard() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return sim::desktop().clipboard();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  if (x11::detect_session() == x11::Session::X11) return *x11::backends().clipboard;
#endif
  // Has no state, so one object serves every caller; the failure shows only when open is called.
  static UnavailableClipboard unavailable;
  return unavailable;
}

}  // namespace platform
