// The headless window host: windows are plain records (label, route, size, visibility, focus,
// position) and the main loop is a queue of functions. The native tests use it, and so does the
// executable when started with --headless. Its windows are records under a lock that take calls
// on any thread, so they go without the window front (shell/window_front.h) that the GTK host's
// windows use to reach their main loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/tray.h"
#include "shell/window.h"

namespace shell {

// The desktop the headless windows live on: monitors and the cursor, set by tests.
struct HeadlessScreen {
  std::vector<Monitor> monitors{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
  size_t primary = 0;
  PhysicalPosition cursor{960, 540};
};

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(WindowConfig config, std::shared_ptr<HeadlessScreen> screen, WindowEventSink sink);

  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status close() override;
  Status set_position(LogicalPosition position) override;
  Status set_size(LogicalSize size) override;
  Status start_dragging() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<PhysicalPosition> outer_position() const override;
  // Headless windows have no frame: the client area starts at the outer position.
  Result<PhysicalPosition> inner_position() const override { return outer_position(); }
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<double> scale_factor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<PhysicalPosition> cursor_position() const override;
  Result<NativeHandle> native_handle() const override;
  Status set_on_all_workspaces(bool on) override;
  void deliver_event(const std::string& event, const json& payload) override;

  // Test access to the record.
  struct Record {
    std::string route;
    LogicalSize size;
    LogicalPosition position;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool destroyed = false;
    std::vector<std::pair<std::string, json>> events;  // delivered application events
    std::vector<std::string> calls;                    // platform calls ("start_dragging", ...)
    bool on_all_workspaces = false;
  };
  Record record() const;
  void set_minimized(bool minimized);
  // Makes the next operations of a kind fail, for the failure paths of callers.
  void fail_next(std::string op, std::string message);
  // Simulates the user's close button: sends CloseRequested and closes unless prevented.
  void request_close() override;
  const WindowConfig& config() const { return config_; }

 private:
  Status maybe_fail(const std::string& op);
  const Monitor* monitor_at(double lx, double ly) const;

  WindowConfig config_;
  std::shared_ptr<HeadlessScreen> screen_;
  WindowEventSink sink_;
  mutable std::mutex mutex_;
  Record record_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

class HeadlessWindowHost final : public WindowHost {
 public:
  HeadlessWindowHost();
  Result<WindowPtr> create_window(const WindowConfig& config, WindowEventSink sink) override;
  int run(std::function<void()> ready) override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;

  // Runs queued functions on the calling thread until the queue is empty (tests without a loop).
  void drain();

  std::shared_ptr<HeadlessScreen> screen() const { return screen_; }
  std::vector<std::shared_ptr<HeadlessWindow>> windows() const;
  std::vector<std::shared_ptr<Tray>> trays() const;
  // Makes the next create_tray fail with this message.
  void fail_next_tray(std::string message);

 private:
  std::shared_ptr<HeadlessScreen> screen_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::optional<std::string> tray_failure_;
  std::optional<int> exit_code_;
  std::atomic<std::thread::id> main_thread_;
};

}  // namespace shell
