// The modifier-only hot-key listener: a keyboard event tap on a thread of its own reports holds
// and double taps of Fn, right Control and right Option, the two Command Mode chords, and Esc.
// Triggers go out as "talvo://hotkey" (`hotkey::HotkeyEvent`), Esc as "talvo://cancel" with {}.
// Once started it runs until its application is destroyed (the application's threads own it).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/event_tap.h"
#include "shell/clock.h"
#include "shell/result.h"

namespace shell {
class App;
}

namespace hotkey_modifier_macos {

// Instants of the core's clock (shell/clock.h), which measures the double-tap window.
using Instant = shell::Clock::time_point;

// Presses closer than this to the previous release are double taps.
inline constexpr auto kDoubleTapWindow = std::chrono::milliseconds(400);

inline constexpr const char* kThreadName = "talvo-modifier-hotkey-macos";

// True once the listener thread has been launched (or its launch attempted). Never reset.
extern std::atomic<bool> STARTED;

struct ModifierSlot {
  std::optional<Instant> last_release;  // when the key last went up
  bool held = false;                    // the key is down
  bool latched = false;                 // the current press is a double tap
};

inline constexpr size_t kSlotFn = 0;
inline constexpr size_t kSlotRightControl = 1;
inline constexpr size_t kSlotRightOption = 2;

// The listener's memory between events; every field is used under `mutex`.
struct State {
  std::mutex mutex;
  std::array<ModifierSlot, 3> slots{};
  bool left_control = false;
  bool left_command = false;
  bool right_command = false;
  bool left_option = false;
  bool right_option = false;
  bool chord_fn_ctrl = false;       // "command-fn-ctrl" active
  bool chord_ctrl_win_alt = false;  // "command-ctrl-win-alt" active
};

// The command `enable_modifier_listener` (main thread): checks the permissions, probes a tap and
// launches the listener thread once. Later calls succeed at once.
[[nodiscard]] shell::Status install(shell::App& app);
// Asks for Accessibility with the system's prompt.
bool accessibility_trusted(platform::EventTaps& taps);
// Body of the listener thread: runs the tap until `stop` is requested.
void run(shell::App& app, platform::EventTaps& taps, std::stop_token stop);

// Tap callbacks (listener thread).
platform::TapAnswer handle_tap_event(shell::App& app, State& state,
                                     const platform::TapEvent& event);
platform::TapAnswer handle_probe_event(const platform::TapEvent& event);
// Answers true when the event is to be dropped. Takes the state's lock.
bool handle_flags_changed(shell::App& app, State& state, const platform::TapEvent& event);
void handle_key_down(shell::App& app, const platform::TapEvent& event);
// With the state's lock held.
void apply_modifier_press(shell::App& app, ModifierSlot& slot, size_t index, bool pressed);
void evaluate_chords(shell::App& app, State& state);
void emit(shell::App& app, std::string_view trigger, std::string_view state);

}  // namespace hotkey_modifier_macos
