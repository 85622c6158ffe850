// Windows as the shell sees them, independent of the window host (headless records for the native
// tests, GTK + WebKitGTK for the real application). Geometry follows the usual split: physical
// pixels for what the system reports, logical pixels (physical / scale) for what callers set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/json.h"
#include "shell/result.h"

namespace shell {

class App;
struct TrayConfig;
class Tray;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// One window definition of the application context.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  // Whether the page may be composited on the GPU (WebKit's accelerated compositing). Off, the
  // page is painted on the CPU into a shared bitmap: no GL context and no layer textures in its
  // web process, at the price of repainting what a compositor would have moved.
  bool hardware_acceleration = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool create = true;
};

// What a window host hands out for platform calls on a window (an X11 window id, a GTK widget).
struct NativeHandle {
  enum class Kind { None, Headless, X11, Gtk } kind = Kind::None;
  uintptr_t value = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position{};  // Moved
  bool focused = false;         // Focused / Unfocused
  // CloseRequested: a handler sets this to keep the window.
  bool prevent_close = false;
};

// One window. Calls may come from any thread; a host that needs its main loop posts them.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status close() = 0;
  // Asks the window to close as its close button does: CloseRequested first, closed unless a
  // handler prevents it.
  virtual void request_close() = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status start_dragging() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  // The top-left corner of the client area (inside the frame).
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<double> scale_factor() const = 0;

  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<PhysicalPosition> cursor_position() const = 0;

  virtual Result<NativeHandle> native_handle() const = 0;
  // Shows the window on every workspace (and beside full-screen windows), or on its own only.
  // X11: the sticky state.
  virtual Status set_on_all_workspaces(bool on) = 0;

  // Delivers an application event to the page (the bridge's event dispatch).
  virtual void deliver_event(const std::string& event, const json& payload) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Called by a window host for every event of every window.
using WindowEventSink = std::function<void(const WindowPtr&, WindowEvent&)>;

// Creates windows and runs the main loop. Exactly one per application.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Creates a window from its definition. Main thread.
  virtual Result<WindowPtr> create_window(const WindowConfig& config, WindowEventSink sink) = 0;

  // Runs the main loop until quit(); `ready` runs once on the main thread when it starts.
  // Returns the exit code.
  virtual int run(std::function<void()> ready) = 0;
  // Ends the loop with the given code. Safe on any thread.
  virtual void quit(int code) = 0;
  // Runs a function on the main thread. Safe on any thread.
  virtual void post(std::function<void()> fn) = 0;
  // True on the thread that runs the loop.
  virtual bool on_main_thread() const = 0;
  // Called once while the application is built, before any plug-in: the host may keep the
  // handle (the GTK host reads the context's assets and policy and routes page calls).
  virtual void attach(App& /*app*/) {}
  // Builds a tray icon. Main thread.
  virtual Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
};

}  // namespace shell
