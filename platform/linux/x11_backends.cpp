#include "platform/linux/x11_backends.h"

#include <cstdlib>

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_keyboard.h"

namespace platform::x11 {

X11Backends& backends() {
  static X11Backends* made = [] {
    prepare();
    auto* b = new X11Backends();  // lives as long as the process: the clipboard keeps serving
    b->workspace = std::make_unique<X11Workspace>();
    b->keyboard = make_xtest_keyboard(*b->workspace);
    b->clipboard = make_x11_clipboard();
    b->accessibility = make_atspi_accessibility(*b->workspace);
    b->event_taps = make_xi2_event_taps();
    // What we own on the clipboard (the last copy or paste) would vanish with the process.
    std::atexit([] {
      (void)hand_over_clipboard(*backends().clipboard);
      restore_accessibility_status();
      clear_spare_keycodes(*backends().keyboard);
    });
    return b;
  }();
  return *made;
}

}  // namespace platform::x11
