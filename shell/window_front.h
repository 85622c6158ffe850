// The front of a window host's windows: every operation runs on the host's main thread, and a
// window that is gone answers "window destroyed". A host's window writes each operation once, as
// its main-thread body (`*_impl`); the front does the marshalling and the liveness check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/window.h"

namespace shell {

// Calls that wait for a host's main loop. A call made on the main thread runs at once; one made
// on another thread is posted to the loop and waited for. It fails when the loop does not run,
// and when the loop ends before it ran, instead of waiting forever. Any thread.
class MainLoopCalls {
 public:
  explicit MainLoopCalls(WindowHost& host) : host_(host) {}

  template <class F>
  auto run(F body) -> decltype(body());

  // Runs a function on the main loop later, without waiting.
  void post(std::function<void()> fn) { host_.post(std::move(fn)); }

  // Told by the host: calls may wait from loop_started() on; loop_ended() fails those still
  // waiting. Main thread.
  void loop_started();
  void loop_ended();

 private:
  std::optional<uint64_t> add_pending(std::function<void()> fail_call);
  void remove_pending(uint64_t id);

  WindowHost& host_;
  std::mutex mutex_;
  bool running_ = false;
  std::map<uint64_t, std::function<void()>> pending_;
  uint64_t next_pending_ = 1;
};

// A window whose operations run through MainLoopCalls. The operations that need the window
// alive fail with "window destroyed" once it is gone; the monitors and the cursor do not need
// it. The bodies run on the main thread only.
class WindowFront : public Window, public std::enable_shared_from_this<WindowFront> {
 public:
  Status show() final;
  Status hide() final;
  Status unminimize() final;
  Status set_focus() final;
  Status close() final;
  // Posted, not waited for; nothing happens when the window is gone by then.
  void request_close() final;
  Status set_position(LogicalPosition position) final;
  Status set_size(LogicalSize size) final;
  Status start_dragging() final;
  Result<bool> is_visible() const final;
  Result<bool> is_focused() const final;
  Result<PhysicalPosition> outer_position() const final;
  Result<PhysicalPosition> inner_position() const final;
  Result<PhysicalSize> outer_size() const final;
  Result<PhysicalSize> inner_size() const final;
  Result<double> scale_factor() const final;
  Result<std::vector<Monitor>> available_monitors() const final;
  Result<std::optional<Monitor>> primary_monitor() const final;
  Result<std::optional<Monitor>> current_monitor() const final;
  Result<PhysicalPosition> cursor_position() const final;
  Result<NativeHandle> native_handle() const final;
  Status set_on_all_workspaces(bool on) final;
  // Posted as the bridge's event script; dropped when the window is gone by then.
  void deliver_event(const std::string& event, const json& payload) final;

 protected:
  explicit WindowFront(MainLoopCalls& calls) : calls_(calls) {}

  // Runs `body` on the main loop later if the window is still alive then. Any thread.
  void post_while_alive(std::function<void(WindowFront&)> body);

  // True until the window is gone. Main thread.
  virtual bool alive() const = 0;

  // The bodies, on the main thread, with the window alive unless said otherwise.
  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status unminimize_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status close_impl() = 0;
  virtual void request_close_impl() = 0;
  virtual Status set_position_impl(LogicalPosition position) = 0;
  virtual Status set_size_impl(LogicalSize size) = 0;
  virtual Status start_dragging_impl() = 0;
  virtual Result<bool> is_visible_impl() const = 0;
  virtual Result<bool> is_focused_impl() const = 0;
  virtual Result<PhysicalPosition> outer_position_impl() const = 0;
  virtual Result<PhysicalPosition> inner_position_impl() const = 0;
  virtual Result<PhysicalSize> outer_size_impl() const = 0;
  virtual Result<PhysicalSize> inner_size_impl() const = 0;
  virtual Result<double> scale_factor_impl() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor_impl() const = 0;
  virtual Result<NativeHandle> native_handle_impl() const = 0;
  virtual Status set_on_all_workspaces_impl(bool on) = 0;
  // Runs one of the bridge's scripts on the page.
  virtual void run_script_impl(const std::string& script) = 0;
  // These three run also while the window is gone.
  virtual Result<std::vector<Monitor>> available_monitors_impl() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor_impl() const = 0;
  virtual Result<PhysicalPosition> cursor_position_impl() const = 0;

 private:
  // Runs `body` on the main thread, failing with "window destroyed" when the window is gone.
  template <class F>
  auto while_alive(F body) const -> decltype(body());

  MainLoopCalls& calls_;
};

template <class F>
auto MainLoopCalls::run(F body) -> decltype(body()) {
  using R = decltype(body());
  if (host_.on_main_thread()) return body();
  // The answer is settled once: by the job on the main loop, or with a failure when the loop
  // ends before the job ran.
  struct Call {
    std::promise<R> promise;
    std::atomic<bool> settled{false};
    void settle(R value) {
      if (!settled.exchange(true)) promise.set_value(std::move(value));
    }
  };
  auto call = std::make_shared<Call>();
  auto future = call->promise.get_future();
  auto registration = add_pending([call] { call->settle(R(fail("the event loop has quit"))); });
  if (!registration) return R(fail("the event loop is not running"));
  host_.post([this, call, body = std::move(body), id = *registration]() mutable {
    call->settle(body());
    remove_pending(id);
  });
  return future.get();
}

}  // namespace shell
