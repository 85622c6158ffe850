// What kind of desktop session the process runs in, and the small pieces of Xlib every X11
// backend shares: one connection per user of it, property reads, and an error handler that
// records errors instead of ending the process (Xlib's default handler exits).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/result.h"

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name for Display

namespace platform::x11 {

using Display = ::_XDisplay;
using XWindow = unsigned long;
using XAtom = unsigned long;

enum class Session { X11, Wayland, Absent };

// The session the environment describes: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE is "wayland" (an Xwayland DISPLAY reaches only X clients there), X11 when
// DISPLAY is set, else absent.
Session detect_session();

// Why `what` cannot work in this session, naming X11 as what is supported; empty on X11.
std::string refusal(std::string_view what);

// XCloseDisplay, without Xlib's header here.
void close_display(Display* display);
using DisplayPtr = Handle<Display, close_display>;

// Makes Xlib thread-safe and installs the recording error handler, once. Called when the
// backends are chosen, before the toolkit opens its own connection.
void prepare();

// A new connection to $DISPLAY with the recording error handler installed. Fails with the
// reason ("cannot open X11 display :5").
[[nodiscard]] Result<DisplayPtr> open_display();

XAtom intern(Display* display, const char* name);

// A property's raw items (bytes for format 8, longs for 16 and 32), its type and format.
struct Property {
  XAtom type = 0;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> items;  // format 16 and 32, as Xlib hands them out
};
std::optional<Property> read_property(Display* display, XWindow window, XAtom property,
                                      bool remove = false);

// The X error code recorded for the calling thread since the last call (0: none), cleared.
int take_error();

}  // namespace platform::x11
