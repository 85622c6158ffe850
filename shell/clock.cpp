/*
 * Supplies the process-wide clock: a replaceable pointer behind a mutex, with one lazily created
 * steady clock as the fallback.
 */
#include "shell/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace shell {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token& stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    (void)cv.wait_for(lock, stop, d, [] { return false; });
    // The predicate is always false, so a spurious wakeup does not end the wait; only the timeout
    // or a stop does.
    return !stop.stop_requested();
  }
};

std::shared_ptr<Clock> steady() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::mutex g_mutex;
std::shared_ptr<Clock> g_clock;

}  // namespace

Clock& steady_clock() { return *steady(); }

std::shared_ptr<Clock> shared_clock() {
  std::lock_guard lock(g_mutex);
  return g_clock ? g_clock : steady();
}

// The reference does not keep a replaced clock alive; hold shared_clock() for that.
Clock& clock() { return *shared_clock(); }

void set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_mutex);
  g_clock = std::move(clock);
}

}  // namespace shell
