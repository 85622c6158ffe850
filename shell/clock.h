// The core's clock: the monotonic instant and the waits of every module that measures an
// interval or sleeps (audio levels, paste, the backend start and stop, the modifier listener,
// the sign-in wait). Tests replace it to make every specified wait exact and instantaneous.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace shell {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits `d`, or less when `stop` is requested first; answers false when the stop ended it.
  virtual bool wait_for(std::chrono::nanoseconds d, const std::stop_token& stop) = 0;
  // Waits `d` without a way to end the wait early.
  void sleep_for(std::chrono::nanoseconds d) { (void)wait_for(d, std::stop_token{}); }
};

// The system's steady clock.
Clock& steady_clock();

// The clock of the core: the steady clock unless a test replaced it. Any thread.
Clock& clock();
std::shared_ptr<Clock> shared_clock();
// Replaces the core's clock; null restores the steady clock. Not while work that waits runs.
void set_clock(std::shared_ptr<Clock> clock);

}  // namespace shell
