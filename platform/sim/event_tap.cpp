/*
 * Simulates keyboard event taps whose callbacks run on the threads that own the run loops. The
 * thread that posts an event copies the list of matching taps, queues a job on each tap's loop in
 * turn and waits for the answer before it goes on to the next tap. For a tap to receive events it
 * has to be created, given a source, added to a loop from the thread that will serve it, and that
 * thread has to run the loop. The object's mutex guards the grants, counters and tap list, while
 * each loop has its own mutex for its jobs; code that nests the two takes the object's mutex first
 * or locks both together.
 */
#include "platform/sim/event_tap.h"

#include <algorithm>

namespace platform::sim {

// A thread's run loop: jobs posted by the keyboard, run by the thread inside run().
struct SimEventTaps::Loop {
  std::mutex mutex;
  std::condition_variable_any cv;  // waits also for the loop's stop
  std::deque<std::function<void()>> jobs;
  // Changed with both the owner's mutex and this loop's mutex held, so wait_for_running_taps
  // cannot miss a change between its check and its wait.
  bool running = false;
};

// Shared by the handle, the source, the tap list and queued jobs, so a job that runs after the
// handle is gone still finds its callback. The flags and the loop pointer are written under the
// owner's mutex.
struct SimEventTaps::Tap {
  TapSpec spec;
  TapCallback callback;
  bool enabled = false;
  bool alive = true;
  std::shared_ptr<Loop> loop;
};

namespace {

// A tap keeps its own reference to the loop, which therefore outlives the thread if the tap does.
thread_local std::shared_ptr<SimEventTaps::Loop> t_loop;

std::shared_ptr<SimEventTaps::Loop> current_loop() {
  if (!t_loop) t_loop = std::make_shared<SimEventTaps::Loop>();
  return t_loop;
}

class SimTapHandle final : public EventTap {
 public:
  SimTapHandle(SimEventTaps& owner, std::mutex& mutex, std::condition_variable& changed,
               std::shared_ptr<SimEventTaps::Tap> tap)
      : owner_(owner), mutex_(mutex), changed_(changed), tap_(std::move(tap)) {}
  // Only marks the tap dead. The entry stays in the list, skipped by post and taps_alive, until
  // reset() removes it.
  ~SimTapHandle() override {
    std::lock_guard lock(mutex_);
    tap_->alive = false;
    tap_->enabled = false;
  }
  void enable(bool on) override {
    std::lock_guard lock(mutex_);
    tap_->enabled = on;
    changed_.notify_all();
  }
  const std::shared_ptr<SimEventTaps::Tap>& tap() const { return tap_; }
  SimEventTaps& owner() const { return owner_; }

 private:
  SimEventTaps& owner_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::shared_ptr<SimEventTaps::Tap> tap_;
};

class SimSource final : public RunLoopSource {
 public:
  explicit SimSource(std::shared_ptr<SimEventTaps::Tap> tap) : tap(std::move(tap)) {}
  std::shared_ptr<SimEventTaps::Tap> tap;
};

// How long a keyboard event waits for a tap's run loop before the tap counts as timed out.
constexpr auto kTapTimeout = std::chrono::seconds(2);

}  // namespace

bool SimEventTaps::preflight_listen_event_access() {
  std::lock_guard lock(mutex_);
  return input_monitoring_;
}
bool SimEventTaps::request_listen_event_access() {
  std::lock_guard lock(mutex_);
  ++listen_requests_;
  return input_monitoring_;
}
bool SimEventTaps::is_process_trusted() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}
bool SimEventTaps::is_process_trusted_with_prompt(bool prompt) {
  std::lock_guard lock(mutex_);
  // Counts a prompt only when one would appear: asked for, and the grant is missing.
  if (prompt && !accessibility_) ++ax_prompts_;
  return accessibility_;
}

std::unique_ptr<EventTap> SimEventTaps::create_tap(const TapSpec& spec, TapCallback callback) {
  std::function<void(int)> hook;
  int attempt;
  {
    std::lock_guard lock(mutex_);
    // Counted before any check, so refused attempts are included.
    attempt = ++tap_attempts_;
    hook = create_hook_;
  }
  // Runs unlocked because the hook may call setters that take the same non-recursive mutex. The
  // grants are read afterwards, so a hook that revokes one makes this very attempt fail.
  if (hook) hook(attempt);
  std::lock_guard lock(mutex_);
  // Listening needs Input Monitoring; an active filter also needs Accessibility.
  if (creation_fails_ || !input_monitoring_) return nullptr;
  if (spec.options == TapOptions::ActiveFilter && !accessibility_) return nullptr;
  auto tap = std::make_shared<Tap>();
  tap->spec = spec;
  tap->callback = std::move(callback);
  tap->enabled = true;  // taps start enabled
  taps_.insert(taps_.begin(), tap);
  return std::make_unique<SimTapHandle>(*this, mutex_, changed_, tap);
}

// The tap must come from create_tap of this class, since the cast is unchecked. The order argument
// has no effect.
std::unique_ptr<RunLoopSource> SimEventTaps::create_run_loop_source(EventTap& tap, int /*order*/) {
  std::lock_guard lock(mutex_);
  if (source_fails_) return nullptr;
  return std::make_unique<SimSource>(static_cast<SimTapHandle&>(tap).tap());
}

// Binds the tap to the calling thread's loop, so call it on the thread that will later call
// run_current_run_loop.
void SimEventTaps::add_to_current_run_loop(RunLoopSource& source) {
  std::lock_guard lock(mutex_);
  static_cast<SimSource&>(source).tap->loop = current_loop();
  changed_.notify_all();
}

void SimEventTaps::run_current_run_loop(std::stop_token stop) {
  auto loop = current_loop();
  {
    std::scoped_lock lock(mutex_, loop->mutex);
    loop->running = true;
  }
  changed_.notify_all();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(loop->mutex);
      // After a stop request the wait still returns true while jobs remain, so the queue is
      // drained before the loop ends.
      if (!loop->cv.wait(lock, stop, [&] { return !loop->jobs.empty(); })) break;
      job = std::move(loop->jobs.front());
      loop->jobs.pop_front();
    }
    // Runs without the loop's mutex, so other threads can queue jobs while a callback is busy.
    job();
  }
  std::scoped_lock lock(mutex_, loop->mutex);
  loop->running = false;
  // Drops jobs that slipped in after the last wait, so a later run on this thread does not start
  // with stale ones.
  loop->jobs.clear();
}

void SimEventTaps::set_input_monitoring(bool granted) {
  std::lock_guard lock(mutex_);
  input_monitoring_ = granted;
}
void SimEventTaps::set_accessibility(bool granted) {
  std::lock_guard lock(mutex_);
  accessibility_ = granted;
}
void SimEventTaps::set_tap_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  creation_fails_ = fails;
}
void SimEventTaps::set_run_loop_source_fails(bool fails) {
  std::lock_guard lock(mutex_);
  source_fails_ = fails;
}
void SimEventTaps::on_create_tap(std::function<void(int)> hook) {
  std::lock_guard lock(mutex_);
  create_hook_ = std::move(hook);
}
int SimEventTaps::listen_access_requests() const {
  std::lock_guard lock(mutex_);
  return listen_requests_;
}
int SimEventTaps::accessibility_prompts() const {
  std::lock_guard lock(mutex_);
  return ax_prompts_;
}
int SimEventTaps::tap_attempts() const {
  std::lock_guard lock(mutex_);
  return tap_attempts_;
}
int SimEventTaps::taps_alive() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count_if(taps_, [](const auto& t) { return t->alive; }));
}

bool SimEventTaps::wait_for_running_taps(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count is a minimum: with three running taps, a wait for two succeeds at once. Each loop's
  // mutex is taken while the owner's is held, which fixes the lock order.
  return changed_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& t : taps_) {
      if (!t->alive || !t->enabled || !t->loop) continue;
      std::lock_guard l(t->loop->mutex);
      if (t->loop->running) ++n;
    }
    return n >= count;
  });
}

// Call it from a thread that serves none of the taps involved: a loop blocked here cannot run its
// own job, so the wait would last until the timeout. Each tap gets its own wait, so two stalled
// taps delay the event by about four seconds.
bool SimEventTaps::post(const TapEvent& event) {
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : taps_) {
      if (t->alive && t->enabled && t->loop &&
          (t->spec.events_of_interest & event_mask_bit(event.type))) {
        taps.push_back(t);
      }
    }
  }
  for (const auto& tap : taps) {
    struct Reply {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      TapAnswer answer = TapAnswer::Pass;
    };
    // Shared with the job, because a callback that finishes after the timeout still writes its
    // answer here.
    auto reply = std::make_shared<Reply>();
    {
      std::lock_guard lock(tap->loop->mutex);
      tap->loop->jobs.emplace_back([tap, reply, event] {
        TapAnswer answer = tap->callback(event);
        std::lock_guard l(reply->mutex);
        reply->answer = answer;
        reply->done = true;
        reply->cv.notify_all();
      });
    }
    tap->loop->cv.notify_all();
    std::unique_lock lock(reply->mutex);
    if (!reply->cv.wait_for(lock, kTapTimeout, [&] { return reply->done; })) {
      // A tap that does not answer in time is turned off by the system; the event goes on.
      std::lock_guard l(mutex_);
      tap->enabled = false;
      continue;
    }
    // A Drop from a tap that only listens is ignored. A Drop from an active filter ends delivery
    // at once, so older taps never see the event and it is not recorded as focused.
    if (tap->spec.options == TapOptions::ActiveFilter && reply->answer == TapAnswer::Drop)
      return false;
  }
  std::lock_guard lock(mutex_);
  focused_.push_back(event);
  return true;
}

// The caller must hold the mutex. Left and right keys share one flag: with both Shift keys down,
// releasing one leaves kFlagShift set. Caps Lock counts only while it is held and does not toggle.
uint64_t SimEventTaps::flags_locked() const {
  auto down = [&](uint16_t a, uint16_t b) { return held_.contains(a) || held_.contains(b); };
  uint64_t flags = 0;
  if (down(keycode::kLeftShift, keycode::kRightShift)) flags |= kFlagShift;
  if (down(keycode::kLeftControl, keycode::kRightControl)) flags |= kFlagControl;
  if (down(keycode::kLeftOption, keycode::kRightOption)) flags |= kFlagOption;
  if (down(keycode::kLeftCommand, keycode::kRightCommand)) flags |= kFlagCommand;
  if (held_.contains(keycode::kFunction)) flags |= kFlagSecondaryFn;
  if (held_.contains(keycode::kCapsLock)) flags |= kFlagAlphaShift;
  return flags;
}

uint64_t SimEventTaps::current_flags() const {
  std::lock_guard lock(mutex_);
  return flags_locked();
}

bool SimEventTaps::modifier_down(uint16_t key_code) {
  uint64_t flags;
  {
    std::lock_guard lock(mutex_);
    // Inserted before the flags are computed, so the press carries its own flag: Shift pressed
    // while Command is held sends both. The key stays held even if a tap drops the event.
    held_.insert(key_code);
    flags = flags_locked();
  }
  return post({TapEventType::FlagsChanged, key_code, flags});
}

bool SimEventTaps::modifier_up(uint16_t key_code) {
  uint64_t flags;
  {
    std::lock_guard lock(mutex_);
    // Erased first, so the release event no longer carries this key's flag unless its twin is
    // still down.
    held_.erase(key_code);
    flags = flags_locked();
  }
  return post({TapEventType::FlagsChanged, key_code, flags});
}

bool SimEventTaps::key_down(uint16_t key_code) {
  return post({TapEventType::KeyDown, key_code, current_flags()});
}
bool SimEventTaps::key_up(uint16_t key_code) {
  return post({TapEventType::KeyUp, key_code, current_flags()});
}

// Taps that were already disabled get no second notice, and a tap without a loop is turned off
// silently. Notices are queued without waiting, and the callback's answer is discarded.
void SimEventTaps::disable_taps(TapEventType reason) {
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : taps_) {
      if (t->alive && t->enabled) {
        t->enabled = false;
        taps.push_back(t);
      }
    }
  }
  // The notice reaches the tap's callback whatever its mask says.
  for (const auto& t : taps) {
    if (!t->loop) continue;
    {
      std::lock_guard lock(t->loop->mutex);
      t->loop->jobs.emplace_back([t, reason] { t->callback({reason, 0, 0}); });
    }
    t->loop->cv.notify_all();
  }
}

std::vector<TapEvent> SimEventTaps::focused_events() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void SimEventTaps::reset() {
  std::lock_guard lock(mutex_);
  input_monitoring_ = true;
  accessibility_ = true;
  creation_fails_ = false;
  source_fails_ = false;
  create_hook_ = nullptr;
  listen_requests_ = 0;
  ax_prompts_ = 0;
  tap_attempts_ = 0;
  held_.clear();
  focused_.clear();
  // Live taps still belong to their handles, so only entries whose handle was destroyed are
  // removed.
  std::erase_if(taps_, [](const auto& t) { return !t->alive; });
}

SimEventTaps& event_taps() {
  static auto* instance = new SimEventTaps();  // never destroyed: a process-wide desktop
  return *instance;
}

}  // namespace platform::sim
