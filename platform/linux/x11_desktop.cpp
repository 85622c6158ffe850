#include "platform/linux/x11_desktop.h"
// Xlib after our headers: its macros (None, Status, Bool) clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <cstdlib>
#include <mutex>

namespace platform::x11 {
namespace {

thread_local int t_last_error = 0;

// Errors of any connection are recorded for the thread that caused them; they never end the
// process. GDK installs its own handler only around its error traps and puts ours back after.
int record_error(::Display* /*display*/, XErrorEvent* event) {
  t_last_error = event->error_code;
  return 0;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

Session detect_session() {
  const char* type = env("XDG_SESSION_TYPE");
  if (env("WAYLAND_DISPLAY") || (type && std::string_view(type) == "wayland"))
    return Session::Wayland;
  if (env("DISPLAY")) return Session::X11;
  return Session::Absent;
}

std::string refusal(std::string_view what) {
  switch (detect_session()) {
    case Session::X11:
      return {};
    case Session::Wayland:
      return std::string(what) +
             ": not supported on Wayland; Talvo supports X11 desktops (log in to an X11 "
             "session)";
    case Session::Absent:
      break;
  }
  return std::string(what) + ": needs an X11 desktop; DISPLAY is not set";
}

void close_display(Display* display) { XCloseDisplay(display); }

void prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
  });
}

Result<DisplayPtr> open_display() {
  prepare();
  const char* name = env("DISPLAY");
  if (!name) return fail("cannot open the X11 display: DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (!display) return fail(std::string("cannot open X11 display ") + name);
  return DisplayPtr(display);
}

XAtom intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<Property> read_property(Display* display, XWindow window, XAtom property,
                                      bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // Up to 64 MiB in one read; larger values come by the INCR protocol.
  if (XGetWindowProperty(display, window, property, 0, 16L * 1024 * 1024, remove ? True : False,
                         AnyPropertyType, &type, &format, &count, &after, &raw) != Success) {
    return std::nullopt;
  }
  const Handle<unsigned char, XFree> owned(raw);
  const unsigned char* data = raw;
  if (type == None) return std::nullopt;
  Property out;
  out.type = type;
  out.format = format;
  if (format == 8) {
    out.bytes.assign(data, data + count);
  } else if (format == 16) {
    const auto* shorts = reinterpret_cast<const unsigned short*>(data);
    out.items.assign(shorts, shorts + count);
  } else if (format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    out.items.assign(longs, longs + count);
  }
  return out;
}

int take_error() {
  int error = t_last_error;
  t_last_error = 0;
  return error;
}

}  // namespace platform::x11
