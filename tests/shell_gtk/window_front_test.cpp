// The window front: operations reach the window's main-thread bodies on the host's main loop,
// a window that is gone answers "window destroyed", and a call never waits for a loop that does
// not run or has ended.
#include "shell/window_front.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "shell/bridge.h"
#include "shell/tray.h"

namespace {

using shell::LogicalPosition;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Result;
using shell::Status;

// A host whose loop is turned by the test: posted jobs wait until run_next() or run_jobs().
class StepHost final : public shell::WindowHost {
 public:
  // The tests build BodyWindow themselves, so window and tray creation only has to satisfy the
  // interface and answers with a failure.
  Result<shell::WindowPtr> create_window(const shell::WindowConfig&,
                                         shell::WindowEventSink) override {
    return shell::fail("not here");
  }
  int run(std::function<void()>) override { return 0; }
  void quit(int) override {}
  void post(std::function<void()> fn) override {
    // Worker threads post here while the test thread takes jobs out, so the queue is touched under
    // the lock; the notify wakes a test thread blocked in wait_for_job().
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<std::shared_ptr<shell::Tray>> create_tray(shell::TrayConfig) override {
    return shell::fail("not here");
  }

  // Blocks until a job is queued but leaves it there, so a test can act between the posting of a
  // call and its run.
  void wait_for_job() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !jobs_.empty(); });
  }
  // Waits for the next job and runs it alone.
  void run_next() {
    wait_for_job();
    // The lock was given up when wait_for_job() returned, yet front() still has a job: only the
    // test's thread removes jobs. The job then runs unlocked, because it may post again and the
    // mutex is not recursive.
    std::unique_lock lock(mutex_);
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
  }
  // Unlike run_next() this does not wait: it returns at once on an empty queue. The queue is
  // checked again after each job, so jobs posted by a running job are run too.
  void run_jobs() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

 private:
  // The thread that constructs the host counts as the main thread; here that is the thread running
  // the test body.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Records the bodies that ran and the thread they ran on.
class BodyWindow final : public shell::WindowFront {
 public:
  explicit BodyWindow(shell::MainLoopCalls& calls) : WindowFront(calls) {}
  const std::string& label() const override { return label_; }

  bool gone = false;
  // Mutable because the const queries record themselves through note() as well. No lock guards the
  // records, so a test reads them on the main thread, where the bodies run.
  mutable std::vector<std::string> ran;
  mutable std::vector<std::thread::id> threads;
  std::string scripts;

 private:
  bool alive() const override { return !gone; }
  template <class R>
  R note(const char* what, R value) const {
    ran.emplace_back(what);
    threads.push_back(std::this_thread::get_id());
    return value;
  }
  Status show_impl() override { return note("show", Status{}); }
  Status hide_impl() override { return note("hide", Status{}); }
  Status unminimize_impl() override { return note("unminimize", Status{}); }
  Status set_focus_impl() override { return note("set_focus", Status{}); }
  Status close_impl() override { return note("close", Status{}); }
  // The value is a dummy: note() needs something to return and this body answers nothing.
  void request_close_impl() override { note("request_close", 0); }
  Status set_position_impl(LogicalPosition p) override {
    // A negative x is the one way to make a body fail, and the refused call is not recorded in
    // ran.
    return p.x < 0 ? Status(shell::fail("off the screen")) : note("set_position", Status{});
  }
  Status set_size_impl(shell::LogicalSize) override { return note("set_size", Status{}); }
  Status start_dragging_impl() override { return note("start_dragging", Status{}); }
  Result<bool> is_visible_impl() const override { return note("is_visible", true); }
  Result<bool> is_focused_impl() const override { return note("is_focused", false); }
  Result<PhysicalPosition> outer_position_impl() const override {
    return note("outer_position", PhysicalPosition{3, 4});
  }
  Result<PhysicalPosition> inner_position_impl() const override {
    return note("inner_position", PhysicalPosition{});
  }
  Result<PhysicalSize> outer_size_impl() const override {
    return note("outer_size", PhysicalSize{});
  }
  Result<PhysicalSize> inner_size_impl() const override {
    return note("inner_size", PhysicalSize{});
  }
  Result<double> scale_factor_impl() const override { return note("scale_factor", 2.0); }
  Result<std::optional<Monitor>> current_monitor_impl() const override {
    return note("current_monitor", std::optional<Monitor>{});
  }
  Result<shell::NativeHandle> native_handle_impl() const override {
    return note("native_handle", shell::NativeHandle{});
  }
  Status set_on_all_workspaces_impl(bool) override {
    return note("set_on_all_workspaces", Status{});
  }
  // note() hands the script back, so it is both counted in ran and appended to scripts for
  // comparison.
  void run_script_impl(const std::string& script) override { scripts += note("script", script); }
  Result<std::vector<Monitor>> available_monitors_impl() const override {
    return note("available_monitors", std::vector<Monitor>(2));
  }
  Result<std::optional<Monitor>> primary_monitor_impl() const override {
    return note("primary_monitor", std::optional<Monitor>{});
  }
  Result<PhysicalPosition> cursor_position_impl() const override {
    return note("cursor_position", PhysicalPosition{});
  }

  std::string label_ = "main";
};

// Member order matters: calls refers to host and window to calls, so they are built in this order
// and destroyed in reverse.
struct Front {
  StepHost host;
  shell::MainLoopCalls calls{host};
  std::shared_ptr<BodyWindow> window = std::make_shared<BodyWindow>(calls);
};

// Every operation as a failure text ("" when it succeeded), the way a caller sees it.
std::vector<std::pair<std::string, std::string>> every_operation(shell::Window& w) {
  auto text = [](const auto& r) { return r ? std::string() : r.error(); };
  // A braced list is evaluated left to right, so the calls happen in the order written; the
  // expected order in ran depends on it.
  return {
      {"show", text(w.show())},
      {"hide", text(w.hide())},
      {"unminimize", text(w.unminimize())},
      {"set_focus", text(w.set_focus())},
      {"close", text(w.close())},
      {"set_position", text(w.set_position({1, 2}))},
      {"set_size", text(w.set_size({1, 2}))},
      {"start_dragging", text(w.start_dragging())},
      {"is_visible", text(w.is_visible())},
      {"is_focused", text(w.is_focused())},
      {"outer_position", text(w.outer_position())},
      {"inner_position", text(w.inner_position())},
      {"outer_size", text(w.outer_size())},
      {"inner_size", text(w.inner_size())},
      {"scale_factor", text(w.scale_factor())},
      {"current_monitor", text(w.current_monitor())},
      {"native_handle", text(w.native_handle())},
      {"set_on_all_workspaces", text(w.set_on_all_workspaces(true))},
      {"available_monitors", text(w.available_monitors())},
      {"primary_monitor", text(w.primary_monitor())},
      {"cursor_position", text(w.cursor_position())},
  };
}

TEST(WindowFront, OperationsRunTheirBodiesOnTheMainThread) {
  Front f;
  f.calls.loop_started();
  const auto main = std::this_thread::get_id();
  // On the main thread at once.
  for (const auto& [op, error] : every_operation(*f.window)) EXPECT_EQ(error, "") << op;
  EXPECT_EQ(f.window->ran.size(), 21u);
  // From another thread: each call is posted and waited for, and answered with its body's result.
  std::vector<std::pair<std::string, std::string>> from_thread;
  Result<PhysicalPosition> position = shell::fail("not yet");
  Status refused;
  std::thread caller([&] {
    from_thread = every_operation(*f.window);
    position = f.window->outer_position();
    refused = f.window->set_position({-1, 0});
  });
  // 21 calls from every_operation plus the two single ones make 23 jobs. Each is posted only after
  // the previous one was answered, so run_next() has to wait for it; run_jobs() could find the
  // queue empty and stop early.
  for (int i = 0; i < 23; ++i) {
    f.host.run_next();
  }
  caller.join();
  ASSERT_EQ(from_thread.size(), 21u);
  for (const auto& [op, error] : from_thread) EXPECT_EQ(error, "") << op;
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, (PhysicalPosition{3, 4}));
  EXPECT_EQ(refused.error(), "off the screen");
  // 21 direct calls, 21 from the thread and one outer_position make 43; the refused set_position
  // left no record.
  EXPECT_EQ(f.window->ran.size(), 43u);
  for (auto id : f.window->threads) EXPECT_EQ(id, main);
  // Closing on request and events are posted, not waited for.
  f.window->request_close();
  f.window->deliver_event("window://moved", {{"x", 1}});
  EXPECT_EQ(f.window->ran.size(), 43u);
  f.host.run_jobs();
  EXPECT_EQ(f.window->ran.back(), "script");
  EXPECT_EQ(f.window->ran[f.window->ran.size() - 2], "request_close");
  EXPECT_EQ(f.window->scripts, shell::bridge::event_script("window://moved", {{"x", 1}}));
}

TEST(WindowFront, AWindowThatIsGoneAnswersWindowDestroyed) {
  Front f;
  f.calls.loop_started();
  f.window->request_close();  // posted while alive, run once it is gone
  f.window->gone = true;
  for (const auto& [op, error] : every_operation(*f.window)) {
    const bool needs_window =
        op != "available_monitors" && op != "primary_monitor" && op != "cursor_position";
    EXPECT_EQ(error, needs_window ? "window destroyed" : "") << op;
  }
  f.window->deliver_event("window://moved", {});
  f.host.run_jobs();
  // The exact list also shows that neither the queued request_close nor the script of the event
  // reached its body once the window was gone.
  EXPECT_EQ(f.window->ran,
            (std::vector<std::string>{"available_monitors", "primary_monitor", "cursor_position"}));
}

TEST(WindowFront, ACallNeverWaitsForALoopThatDoesNotRun) {
  Front f;
  Status before, waiting;
  // loop_started() has not been called, so the call must be refused outright; if it waited, join()
  // would hang the test.
  std::thread([&] { before = f.window->show(); }).join();
  EXPECT_EQ(before.error(), "the event loop is not running");

  f.calls.loop_started();
  std::thread caller([&] { waiting = f.window->show(); });
  // Makes sure the call is queued and pending before the loop ends; otherwise it could arrive
  // after loop_ended() and be refused without having waited.
  f.host.wait_for_job();
  f.calls.loop_ended();  // the loop ends before it ran the call
  caller.join();
  EXPECT_EQ(waiting.error(), "the event loop has quit");
  f.host.run_jobs();  // the late job settles nothing twice
  // One show only: the pending job still runs its body although its caller was already answered,
  // and the call made before the loop started left no job behind.
  EXPECT_EQ(f.window->ran, std::vector<std::string>{"show"});
}

}  // namespace
