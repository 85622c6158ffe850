// The simulated desktop's keyboard event taps. A test sets the Input Monitoring and
// Accessibility grants, can make tap creation fail, and types on a simulated keyboard: each
// event passes the enabled taps (newest first, on their own run-loop threads) and reaches the
// focused application unless an active tap dropped it. Modifier keys produce flags-changed
// events with the key's code and the device-independent flags of every modifier then down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "platform/event_tap.h"

namespace platform::sim {

class SimEventTaps final : public EventTaps {
 public:
  bool preflight_listen_event_access() override;
  bool request_listen_event_access() override;
  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt(bool prompt) override;
  std::unique_ptr<EventTap> create_tap(const TapSpec& spec, TapCallback callback) override;
  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, int order) override;
  void add_to_current_run_loop(RunLoopSource& source) override;
  void run_current_run_loop(std::stop_token stop) override;

  // Grants and failure switches.
  void set_input_monitoring(bool granted);
  void set_accessibility(bool granted);
  void set_tap_creation_fails(bool fails);
  void set_run_loop_source_fails(bool fails);
  // Runs at every tap creation attempt, before the grants are looked at (1 for the first).
  void on_create_tap(std::function<void(int attempt)> hook);

  // What the application asked for.
  int listen_access_requests() const;
  int accessibility_prompts() const;
  int tap_attempts() const;
  int taps_alive() const;

  // Waits until `count` enabled taps sit on running run loops.
  bool wait_for_running_taps(int count, std::chrono::milliseconds timeout);

  // The keyboard. Each returns true when the event reached the focused application.
  bool post(const TapEvent& event);
  bool modifier_down(uint16_t key_code);
  bool modifier_up(uint16_t key_code);
  bool key_down(uint16_t key_code);
  bool key_up(uint16_t key_code);
  // The system turns every tap off and tells each one so.
  void disable_taps(TapEventType reason);
  // Events that reached the focused application, oldest first.
  std::vector<TapEvent> focused_events() const;
  uint64_t current_flags() const;

  // Grants back to granted, switches off, keyboard released, records cleared. Taps stay.
  void reset();

  struct Loop;
  struct Tap;

 private:
  uint64_t flags_locked() const;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool input_monitoring_ = true;
  bool accessibility_ = true;
  bool creation_fails_ = false;
  bool source_fails_ = false;
  std::function<void(int)> create_hook_;
  int listen_requests_ = 0;
  int ax_prompts_ = 0;
  int tap_attempts_ = 0;
  std::vector<std::shared_ptr<Tap>> taps_;  // newest first
  std::set<uint16_t> held_;
  std::vector<TapEvent> focused_;
};

SimEventTaps& event_taps();

}  // namespace platform::sim
