// A clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>

#include "src/audio.h"

namespace audio_test {

class FakeClock final : public audio::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void set(std::chrono::nanoseconds t) { ns_ = t.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace audio_test
