/*
 * Carries window operations from any thread to the host's main loop and brings their results back.
 * Most operations pass a `*_impl` body to while_alive(), which goes through MainLoopCalls::run()
 * and checks alive() just before the body. request_close() and deliver_event() are posted instead
 * and return no result. MainLoopCalls keeps a failure callback for each waiting call, so that the
 * end of the loop releases the waiting threads.
 */
#include "shell/window_front.h"

#include "shell/bridge.h"
#include "shell/trace.h"

namespace shell {

void MainLoopCalls::loop_started() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

// Clearing running_ and taking the callbacks happen under one lock: a concurrent add_pending()
// either gets its entry into `left` or is refused, so no caller is left waiting.
void MainLoopCalls::loop_ended() {
  std::map<uint64_t, std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    left.swap(pending_);
  }
  // Called without the mutex, so a callback may take it again. A call already answered by its job
  // ignores the failure, since settle() accepts only the first answer.
  for (auto& [id, fail_call] : left) fail_call();
}

std::optional<uint64_t> MainLoopCalls::add_pending(std::function<void()> fail_call) {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  const uint64_t id = next_pending_++;
  pending_.emplace(id, std::move(fail_call));
  return id;
}

// The id may be gone already when loop_ended() has taken the map; erasing it then does nothing.
void MainLoopCalls::remove_pending(uint64_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

template <class F>
auto WindowFront::while_alive(F body) const -> decltype(body()) {
  using R = decltype(body());
  return calls_.run([this, body = std::move(body)]() mutable -> R {
    // Checked inside the job, not before posting, because the window can go away while the call
    // waits for the loop.
    if (!alive()) return R(fail("window destroyed"));
    return body();
  });
}

void WindowFront::post_while_alive(std::function<void(WindowFront&)> body) {
  // The weak pointer keeps a queued job from prolonging the window's life. Once locked, `self`
  // holds the window until the body returns.
  calls_.post([weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock(); self && self->alive()) body(*self);
  });
}

Status WindowFront::show() {
  return while_alive([this] { return show_impl(); });
}
Status WindowFront::hide() {
  return while_alive([this] { return hide_impl(); });
}
Status WindowFront::unminimize() {
  return while_alive([this] { return unminimize_impl(); });
}
Status WindowFront::set_focus() {
  return while_alive([this] { return set_focus_impl(); });
}
Status WindowFront::close() {
  return while_alive([this] { return close_impl(); });
}
void WindowFront::request_close() {
  // Posted even from the main thread, where show() or close() would run in place.
  post_while_alive([](WindowFront& w) { w.request_close_impl(); });
}
Status WindowFront::set_position(LogicalPosition position) {
  return while_alive([this, position] { return set_position_impl(position); });
}
Status WindowFront::set_size(LogicalSize size) {
  return while_alive([this, size] { return set_size_impl(size); });
}
Status WindowFront::start_dragging() {
  return while_alive([this] { return start_dragging_impl(); });
}
// The const queries can use the non-const run() because calls_ is a reference, whose target does
// not become const with the window.
Result<bool> WindowFront::is_visible() const {
  return while_alive([this] { return is_visible_impl(); });
}
Result<bool> WindowFront::is_focused() const {
  return while_alive([this] { return is_focused_impl(); });
}
Result<PhysicalPosition> WindowFront::outer_position() const {
  return while_alive([this] { return outer_position_impl(); });
}
Result<PhysicalPosition> WindowFront::inner_position() const {
  return while_alive([this] { return inner_position_impl(); });
}
Result<PhysicalSize> WindowFront::outer_size() const {
  return while_alive([this] { return outer_size_impl(); });
}
Result<PhysicalSize> WindowFront::inner_size() const {
  return while_alive([this] { return inner_size_impl(); });
}
Result<double> WindowFront::scale_factor() const {
  return while_alive([this] { return scale_factor_impl(); });
}
Result<std::optional<Monitor>> WindowFront::current_monitor() const {
  return while_alive([this] { return current_monitor_impl(); });
}
Result<NativeHandle> WindowFront::native_handle() const {
  return while_alive([this] { return native_handle_impl(); });
}
Status WindowFront::set_on_all_workspaces(bool on) {
  return while_alive([this, on] { return set_on_all_workspaces_impl(on); });
}
void WindowFront::deliver_event(const std::string& event, const json& payload) {
  if (tracing()) trace(("event:" + event).c_str());
  // The script is built on the calling thread, so the job owns its text and does not refer to
  // `event` or `payload` after this returns.
  post_while_alive([script = bridge::event_script(event, payload)](WindowFront& w) {
    w.run_script_impl(script);
  });
}
Result<std::vector<Monitor>> WindowFront::available_monitors() const {
  // Goes straight to run() without the alive() check, but from another thread it still fails when
  // the loop is not running.
  return calls_.run([this] { return available_monitors_impl(); });
}
Result<std::optional<Monitor>> WindowFront::primary_monitor() const {
  return calls_.run([this] { return primary_monitor_impl(); });
}
Result<PhysicalPosition> WindowFront::cursor_position() const {
  return calls_.run([this] { return cursor_position_impl(); });
}

}  // namespace shell
