// The workspace on an X11 desktop through the window manager's EWMH properties: the frontmost
// application is the owner of _NET_ACTIVE_WINDOW, named by its GTK application id or else its
// WM_CLASS class (the bundle identifier) and by its desktop entry's Name or else that class;
// its process is _NET_WM_PID, or else the X server's record of the client that made the window
// (the X Resource extension). Activation asks the window manager with a _NET_ACTIVE_WINDOW client
// message and answers whether the window became active.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/x11_desktop.h"
#include "platform/workspace.h"

namespace platform::x11 {

// One top-level client window and what names its application.
struct ClientWindow {
  XWindow window = 0;
  int64_t pid = 0;        // 0: not known
  std::string app_id;     // _GTK_APPLICATION_ID, may be empty
  std::string res_name;   // WM_CLASS instance
  std::string res_class;  // WM_CLASS class
  std::optional<std::string> bundle_identifier() const;
};

class X11Workspace final : public Workspace {
 public:
  X11Workspace();
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmost_application() override;
  std::vector<RunningApplication> running_applications(std::string_view bundle_identifier) override;
  bool activate(const RunningApplication& application, uint64_t options) override;

  // The window that has the input focus by the window manager's word, if any.
  std::optional<ClientWindow> active_window();
  // Whether the active window belongs to a terminal emulator (its desktop entry's categories
  // hold TerminalEmulator, or its class is a known terminal's): terminals paste with
  // Control+Shift+V and copy with Control+Shift+C.
  bool active_is_terminal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A desktop entry's display name and whether it is a terminal emulator.
struct DesktopEntry {
  std::string name;
  bool terminal = false;
};
// The desktop entry of a client: the file named by its application id, else the entry whose
// StartupWMClass is its class or instance, else the file named by its class or instance in
// lower case; searched in $XDG_DATA_HOME and $XDG_DATA_DIRS.
std::optional<DesktopEntry> find_desktop_entry(const ClientWindow& client);

}  // namespace platform::x11
