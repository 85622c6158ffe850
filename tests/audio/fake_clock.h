// A clock the test moves by hand; a wait moves it by the wait's length at once.
#pragma once

#include <atomic>
#include <chrono>

#include "shell/clock.h"

namespace audio_test {

class FakeClock final : public shell::Clock {
 public:
  time_point now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    advance(d);
    return true;
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void set(std::chrono::nanoseconds t) { ns_ = t.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace audio_test
