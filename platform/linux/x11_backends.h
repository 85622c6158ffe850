// The X11 desktop's facilities, made together once: the keyboard and the Accessibility
// interface ask the workspace which window is frontmost.
#pragma once

#include <memory>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/linux/x11_workspace.h"
#include "platform/linux/xi2_event_taps.h"

namespace platform::x11 {

struct X11Backends {
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Accessibility> accessibility;
  std::unique_ptr<EventTaps> event_taps;
};

// The process's X11 facilities, made on first use. Each opens its display connection lazily.
X11Backends& backends();

}  // namespace platform::x11
