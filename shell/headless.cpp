/*
 * Simulates windows, a tray and a main loop in memory. Window operations lock the window, ask
 * maybe_fail whether to fail, and then change record_, which tests read back as a copy. Event
 * sinks and queued functions run with the mutex released, since they may call back into the same
 * object and the mutex is not recursive. The host has a lock of its own for the queue, the exit
 * code and its lists, and its windows share one HeadlessScreen.
 */
#include "shell/headless.h"

#include <cmath>

namespace shell {

HeadlessWindow::HeadlessWindow(WindowConfig config, std::shared_ptr<HeadlessScreen> screen,
                               WindowEventSink sink)
    : config_(std::move(config)), screen_(std::move(screen)), sink_(std::move(sink)) {
  // Reads config_ because the parameter has already been moved from.
  record_.route = config_.url;
  record_.size = {config_.width, config_.height};
  record_.position = {config_.x.value_or(0), config_.y.value_or(0)};
  record_.visible = config_.visible;
  record_.focused = config_.visible && config_.focus;
}

// The caller must hold mutex_. Each injected failure is used once, in the order added, so two for
// "show" fail the next two calls of show. They are looked up before the destroyed check, so their
// message wins on a closed window.
Status HeadlessWindow::maybe_fail(const std::string& op) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first == op) {
      // Copied out first, because erasing the entry destroys the string.
      auto message = it->second;
      failures_.erase(it);
      return fail(message);
    }
  }
  if (record_.destroyed) return fail("window destroyed");
  return {};
}

Status HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("show"); !s) return s;
  record_.visible = true;
  return {};
}
Status HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("hide"); !s) return s;
  record_.visible = false;
  // A hidden window does not keep the focus, and show does not give it back.
  record_.focused = false;
  return {};
}
Status HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("unminimize"); !s) return s;
  record_.minimized = false;
  return {};
}
Status HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("set_focus"); !s) return s;
  record_.focused = true;
  return {};
}
Status HeadlessWindow::set_position(LogicalPosition position) {
  {
    // The lock ends with this block: outer_position takes it again, and the sink may call other
    // methods of the window.
    std::lock_guard lock(mutex_);
    if (auto s = maybe_fail("set_position"); !s) return s;
    record_.position = position;
  }
  if (sink_) {
    WindowEvent ev{WindowEventKind::Moved};
    // The event carries physical pixels: a logical (100, 50) on a monitor with scale 1.5 is
    // reported as (150, 75).
    ev.position = *outer_position();
    WindowPtr self = shared_from_this();
    sink_(self, ev);
  }
  return {};
}
Status HeadlessWindow::set_size(LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("set_size"); !s) return s;
  // The call still reports success here, but only after maybe_fail has had its say.
  if (!config_.resizable && config_.min_width && config_.max_width) {
    // A fixed-size window keeps its size, as a window manager would enforce.
    return {};
  }
  record_.size = size;
  return {};
}
Status HeadlessWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("start_dragging"); !s) return s;
  record_.calls.emplace_back("start_dragging");
  return {};
}
Status HeadlessWindow::close() {
  {
    std::lock_guard lock(mutex_);
    // Closing twice succeeds, and since the flag is tested and set under one lock, Destroyed is
    // sent only once.
    if (record_.destroyed) return {};
    record_.destroyed = true;
    record_.visible = false;
  }
  if (sink_) {
    WindowEvent ev{WindowEventKind::Destroyed};
    WindowPtr self = shared_from_this();
    sink_(self, ev);
  }
  return {};
}

void HeadlessWindow::request_close() {
  WindowEvent ev{WindowEventKind::CloseRequested};
  // Keeps the window alive through close, even if the sink drops the last other reference.
  WindowPtr self = shared_from_this();
  if (sink_) sink_(self, ev);
  // The sink has to run first, as its answer is read from the event. No lock is held here because
  // close takes it.
  if (!ev.prevent_close) (void)close();
}

// Scales the logical point by each monitor's own factor before comparing it with that monitor's
// physical rectangle. With monitors 1920 wide at x = 0 (scale 1) and x = 1920 (scale 2), a logical
// x of 1000 fits both, as 1000 and as 2000; the first in the list wins. Right and bottom edges are
// exclusive.
const Monitor* HeadlessWindow::monitor_at(double lx, double ly) const {
  for (const auto& m : screen_->monitors) {
    double px = lx * m.scale_factor, py = ly * m.scale_factor;
    if (px >= m.position.x && py >= m.position.y && px < m.position.x + double(m.size.width) &&
        py < m.position.y + double(m.size.height))
      return &m;
  }
  return nullptr;
}

Result<bool> HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return record_.visible;
}
Result<bool> HeadlessWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  return record_.focused;
}
Result<double> HeadlessWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  const auto* m = monitor_at(record_.position.x, record_.position.y);
  // A window outside every monitor counts as unscaled.
  return m ? m->scale_factor : 1.0;
}
Result<PhysicalPosition> HeadlessWindow::outer_position() const {
  // Fetched before locking, because scale_factor takes the same mutex.
  double scale = *scale_factor();
  std::lock_guard lock(mutex_);
  return PhysicalPosition{int32_t(std::lround(record_.position.x * scale)),
                          int32_t(std::lround(record_.position.y * scale))};
}
Result<PhysicalSize> HeadlessWindow::outer_size() const { return inner_size(); }
Result<PhysicalSize> HeadlessWindow::inner_size() const {
  double scale = *scale_factor();
  std::lock_guard lock(mutex_);
  return PhysicalSize{uint32_t(std::lround(record_.size.width * scale)),
                      uint32_t(std::lround(record_.size.height * scale))};
}
Result<std::vector<Monitor>> HeadlessWindow::available_monitors() const {
  return screen_->monitors;
}
Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() const {
  // An index past the end, as with an empty monitor list, means there is no primary monitor.
  if (screen_->primary >= screen_->monitors.size()) return std::optional<Monitor>{};
  return std::optional<Monitor>{screen_->monitors[screen_->primary]};
}
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  std::lock_guard lock(mutex_);
  const auto* m = monitor_at(record_.position.x, record_.position.y);
  return m ? std::optional<Monitor>{*m} : std::nullopt;
}
Result<PhysicalPosition> HeadlessWindow::cursor_position() const { return screen_->cursor; }
Result<NativeHandle> HeadlessWindow::native_handle() const {
  // The handle is this object's address, so it means nothing once the window is gone.
  return NativeHandle{NativeHandle::Kind::Headless, reinterpret_cast<uintptr_t>(this)};
}
Status HeadlessWindow::set_on_all_workspaces(bool on) {
  std::lock_guard lock(mutex_);
  if (auto s = maybe_fail("set_on_all_workspaces"); !s) return s;
  record_.on_all_workspaces = on;
  return {};
}
// Skips maybe_fail, so events are recorded for hidden and destroyed windows too.
void HeadlessWindow::deliver_event(const std::string& event, const json& payload) {
  std::lock_guard lock(mutex_);
  record_.events.emplace_back(event, payload);
}
HeadlessWindow::Record HeadlessWindow::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}
void HeadlessWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  record_.minimized = minimized;
}
// op must equal the name the method passes to maybe_fail, such as "set_size"; an entry that
// matches nothing just stays in the list.
void HeadlessWindow::fail_next(std::string op, std::string message) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(op), std::move(message));
}

HeadlessWindowHost::HeadlessWindowHost()
    : screen_(std::make_shared<HeadlessScreen>()), main_thread_(std::this_thread::get_id()) {}

Result<WindowPtr> HeadlessWindowHost::create_window(const WindowConfig& config,
                                                    WindowEventSink sink) {
  auto w = std::make_shared<HeadlessWindow>(config, screen_, std::move(sink));
  std::lock_guard lock(mutex_);
  // The host keeps its reference after a close, so windows() goes on listing destroyed windows.
  windows_.push_back(w);
  return WindowPtr(w);
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessWindowHost::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

int HeadlessWindowHost::run(std::function<void()> ready) {
  // The thread that runs the loop becomes the main thread, even if another one made the host.
  main_thread_ = std::this_thread::get_id();
  if (ready) ready();
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return exit_code_.has_value() || !queue_.empty(); });
    // The queue comes before the exit code, so jobs posted before or during a quit still run,
    // including those that other jobs post. The exit code is kept, so a later run would empty the
    // queue and return at once.
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Released for the call, as fn may itself call post or quit.
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    return *exit_code_;
  }
}

void HeadlessWindowHost::quit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: quit(1) followed by quit(2) makes run return 1.
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

void HeadlessWindowHost::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

bool HeadlessWindowHost::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

// Unlike run, it returns as soon as the queue is empty, ignores the exit code and leaves the main
// thread as it was. Jobs posted by the jobs it runs are run too.
void HeadlessWindowHost::drain() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace shell

namespace shell {
namespace {
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)) {}
  const TrayConfig& config() const override { return config_; }

 private:
  TrayConfig config_;
};
}  // namespace

Result<std::shared_ptr<Tray>> HeadlessWindowHost::create_tray(TrayConfig config) {
  std::lock_guard lock(mutex_);
  // An injected failure is used up by one call, and no tray is stored for it.
  if (tray_failure_) {
    auto message = std::move(*tray_failure_);
    tray_failure_.reset();
    return fail(message);
  }
  auto tray = std::make_shared<HeadlessTray>(std::move(config));
  trays_.push_back(tray);
  return std::shared_ptr<Tray>(tray);
}

std::vector<std::shared_ptr<Tray>> HeadlessWindowHost::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

void HeadlessWindowHost::fail_next_tray(std::string message) {
  std::lock_guard lock(mutex_);
  // There is one slot, so a second message set before the next create_tray replaces the first.
  tray_failure_ = std::move(message);
}

}  // namespace shell
