// The one application and listener of a listener test process: the listener starts once per
// process, so every case of the process shares it. The core's clock is a counter the cases
// advance. The application is destroyed (its listener stopped and joined) after the last case.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/sim/event_tap.h"
#include "shell/clock.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"

namespace hotkey_test {

inline std::atomic<int64_t> g_now_ms{0};

// Reads g_now_ms; waits move it.
class CounterClock final : public shell::Clock {
 public:
  time_point now() override { return time_point(std::chrono::milliseconds(g_now_ms.load())); }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    g_now_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return true;
  }
};

inline std::unique_ptr<shell::App> g_listener_app;

class ListenerAppEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    g_listener_app.reset();
    shell::set_clock(nullptr);
  }
};

inline shell::App& listener_app() {
  if (!g_listener_app) {
    platform::select(platform::Kind::Sim);
    platform::sim::event_taps().reset();
    shell::set_clock(std::make_shared<CounterClock>());
    g_listener_app = hotkey_test::make_app();
    ::testing::AddGlobalTestEnvironment(new ListenerAppEnd());
    auto r = hotkey_test::invoke(*g_listener_app, "enable_modifier_listener");
    if (!r || !r->is_null()) throw std::runtime_error("listener did not start");
    if (!platform::sim::event_taps().wait_for_running_taps(1, std::chrono::seconds(10))) {
      throw std::runtime_error("listener tap not running");
    }
  }
  return *g_listener_app;
}

}  // namespace hotkey_test
