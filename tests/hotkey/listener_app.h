// The one application and listener of a listener test process: the listener cannot be stopped,
// so every case of the process shares it. Its clock is a counter the cases advance.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/sim/event_tap.h"
#include "src/hotkey_modifier_macos.h"
#include "tests/hotkey/fixture.h"

namespace hotkey_test {

inline std::atomic<int64_t> g_now_ms{0};

// One application and one listener for the whole process: the listener cannot be stopped.
inline shell::App& listener_app() {
  static shell::App* app = [] {
    platform::select(platform::Kind::Sim);
    platform::sim::event_taps().reset();
    hotkey_modifier_macos::set_clock(
        [] { return hotkey_modifier_macos::Instant(std::chrono::milliseconds(g_now_ms.load())); });
    auto* a = hotkey_test::make_app().release();  // lives as long as the listener thread
    auto r = hotkey_test::invoke(*a, "enable_modifier_listener");
    if (!r || !r->is_null()) throw std::runtime_error("listener did not start");
    if (!platform::sim::event_taps().wait_for_running_taps(1, std::chrono::seconds(10))) {
      throw std::runtime_error("listener tap not running");
    }
    return a;
  }();
  return *app;
}

}  // namespace hotkey_test
