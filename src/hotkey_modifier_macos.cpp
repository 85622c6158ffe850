#include "src/hotkey_modifier_macos.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "shell/app.h"
#include "src/hotkey.h"
#include "src/log_targets.h"

namespace hotkey_modifier_macos {

std::atomic<bool> STARTED{false};

namespace {

using platform::TapAnswer;
using platform::TapEvent;
using platform::TapEventType;
namespace kc = platform::keycode;

auto logger() { return core_log::module("hotkey_modifier_macos"); }

constexpr std::array<const char*, 3> kHoldTriggers{"fn-hold", "right-ctrl-hold",
                                                   "right-option-hold"};
constexpr std::array<const char*, 3> kDoubleTapTriggers{"fn-double-tap", "right-ctrl-double-tap",
                                                        nullptr};

std::string permission_message(std::string_view missing) {
  return fmt::format(
      "Talvo нужен macOS permission: {}. Открой System Settings -> Privacy & Security, добавь "
      "/Applications/Talvo.app в Input Monitoring и Accessibility, включи галки, затем полностью "
      "перезапусти Talvo (Cmd+Q -> открыть снова).",
      missing);
}

constexpr std::string_view kStaleGrantMessage =
    "CGEventTap фейлится при granted permissions — stale TCC grant от предыдущей версии Talvo. "
    "Открой System Settings -> Privacy & Security, в обоих списках (Input Monitoring и "
    "Accessibility) удали Talvo (минусом), затем добавь /Applications/Talvo.app заново (плюсом), "
    "включи галки, и полностью перезапусти Talvo (Cmd+Q -> открыть снова).";

std::string preflight_message(bool im, bool ax) {
  auto word = [](bool granted) { return granted ? "granted" : "missing"; };
  return fmt::format(
      "CGEventTap creation failed after permission preflight (Input Monitoring: {}, "
      "Accessibility: {}). Полностью закрой Talvo через Cmd+Q, проверь обе галки в System "
      "Settings -> Privacy & Security -> Input Monitoring и Accessibility, затем открой Talvo "
      "снова.",
      word(im), word(ax));
}

platform::TapSpec tap_spec(uint64_t events) {
  return {platform::TapLocation::Hid, platform::TapPlacement::HeadInsert,
          platform::TapOptions::ActiveFilter, events};
}

// Slot rule of right Control and right Option, whose flag bit they share with the left key:
// a set bit on a free slot is a press, any change while held is a release. True when it acted.
bool apply_shared_bit(shell::App& app, State& state, size_t index, bool bit) {
  auto& slot = state.slots[index];
  if (bit && !slot.held) {
    apply_modifier_press(app, slot, index, true);
    return true;
  }
  if (slot.held) {
    apply_modifier_press(app, slot, index, false);
    return true;
  }
  return false;
}

// A key's own flag from its event's bit, which it shares with its twin on the other side: an
// event of this key with the bit still set while the flag is set means the key went up while
// the twin is held. Copying the bit alone would leave the flag set with the key up, and a later
// Fn press would then count as the Fn + Control chord.
void update_shared_flag(bool& flag, bool bit) { flag = bit && !flag; }

}  // namespace

shell::Status install(shell::App& app) {
  if (STARTED.load()) return {};
  auto* taps = &platform::event_taps();
  if (auto available = taps->available(); !available) return shell::fail(available.error());

  const bool input_monitoring = taps->preflight_listen_event_access();
  const bool accessibility = taps->is_process_trusted();
  if (!input_monitoring) {
    (void)taps->request_listen_event_access();
    std::string_view missing = "Input Monitoring";
    if (!accessibility) {
      (void)accessibility_trusted(*taps);
      missing = "Input Monitoring и Accessibility";
    }
    return shell::fail(permission_message(missing));
  }
  if (!accessibility) {
    (void)accessibility_trusted(*taps);
    return shell::fail(permission_message("Accessibility"));
  }

  // A probe tap that is never run: a grant left over from an earlier build of the application
  // answers "granted" but the system still refuses the tap.
  auto probe = taps->create_tap(tap_spec(platform::event_mask_bit(TapEventType::FlagsChanged)),
                                handle_probe_event);
  if (!probe) {
    const bool im = taps->preflight_listen_event_access();
    const bool ax = taps->is_process_trusted();
    if (im && ax) return shell::fail(std::string(kStaleGrantMessage));
    return shell::fail(preflight_message(im, ax));
  }
  probe.reset();

  if (STARTED.exchange(true)) return {};
  // The application owns the thread: it stops the run loop and joins the thread when it ends.
  auto started = app.threads().start(kThreadName, [&app, taps](std::stop_token stop) {
    try {
      run(app, *taps, std::move(stop));
    } catch (const std::exception& e) {
      logger()->error("modifier hotkey listener ended: {}", e.what());
    }
  });
  if (!started) {
    auto message = fmt::format("modifier-hotkey thread spawn failed: {}", started.error());
    logger()->error("{}", message);
    return shell::fail(message);
  }
  return {};
}

bool accessibility_trusted(platform::EventTaps& taps) {
  return taps.is_process_trusted_with_prompt(true);
}

void run(shell::App& app, platform::EventTaps& taps, std::stop_token stop) {
  // The tap, which calls back with the state, is released before the state.
  State state;
  auto tap = taps.create_tap(
      tap_spec(platform::event_mask_bit(TapEventType::FlagsChanged) |
               platform::event_mask_bit(TapEventType::KeyDown)),
      [&app, &state](const TapEvent& event) { return handle_tap_event(app, state, event); });
  // The log names the mechanism of the desktop the listener runs on.
  const bool mac = platform::selected() == platform::Kind::Sim;
  if (!tap) {
    if (mac)
      logger()->error(
          "macOS CGEventTap creation failed — Accessibility / Input Monitoring permission needed");
    else
      logger()->error("X11 modifier listener failed: no XInput2 raw key events on this display");
    return;
  }
  auto source = taps.create_run_loop_source(*tap, 0);
  if (!source) {
    logger()->error("create_runloop_source failed");
    return;
  }
  taps.add_to_current_run_loop(*source);
  tap->enable(true);
  if (mac)
    logger()->info("macOS modifier hotkey listener installed (CGEventTap)");
  else
    logger()->info("modifier hotkey listener installed (XInput2 raw key events on X11)");
  taps.run_current_run_loop(std::move(stop));
}

TapAnswer handle_tap_event(shell::App& app, State& state, const TapEvent& event) {
  switch (event.type) {
    case TapEventType::FlagsChanged:
      return handle_flags_changed(app, state, event) ? TapAnswer::Drop : TapAnswer::Pass;
    case TapEventType::KeyDown:
      handle_key_down(app, event);
      return TapAnswer::Pass;
    default:
      // Other events, and the notices that the system turned the tap off, pass unchanged.
      return TapAnswer::Pass;
  }
}

TapAnswer handle_probe_event(const TapEvent& /*event*/) { return TapAnswer::Pass; }

bool handle_flags_changed(shell::App& app, State& state, const TapEvent& event) {
  const bool command = event.flags & platform::kFlagCommand;
  const bool option = event.flags & platform::kFlagOption;
  const bool control = event.flags & platform::kFlagControl;
  const bool fn = event.flags & platform::kFlagSecondaryFn;
  std::lock_guard lock(state.mutex);
  bool drop = false;
  switch (event.key_code) {
    case kc::kRightCommand:
      update_shared_flag(state.right_command, command);
      break;
    case kc::kLeftCommand:
      update_shared_flag(state.left_command, command);
      break;
    case kc::kLeftOption:
      update_shared_flag(state.left_option, option);
      break;
    case kc::kLeftControl:
      update_shared_flag(state.left_control, control);
      break;
    case kc::kRightOption:
      update_shared_flag(state.right_option, option);
      (void)apply_shared_bit(app, state, kSlotRightOption, option);
      break;
    case kc::kRightControl:
      drop = apply_shared_bit(app, state, kSlotRightControl, control);
      break;
    case kc::kFunction:
      if (fn != state.slots[kSlotFn].held) {
        apply_modifier_press(app, state.slots[kSlotFn], kSlotFn, fn);
        drop = true;
      }
      break;
    default:
      break;
  }
  evaluate_chords(app, state);
  return drop;
}

void handle_key_down(shell::App& app, const TapEvent& event) {
  if (event.key_code != kc::kEscape) return;
  logger()->debug("modifier hotkey (macOS tap): cancel (Esc)");
  try {
    app.emit("talvo://cancel", shell::json::object());
  } catch (const std::exception& e) {
    logger()->error("cancel emit failed: {}", e.what());
  }
}

void apply_modifier_press(shell::App& app, ModifierSlot& slot, size_t index, bool pressed) {
  const char* hold = kHoldTriggers[index];
  const char* double_tap = kDoubleTapTriggers[index];
  if (pressed) {
    slot.held = true;
    bool is_double = false;
    if (slot.last_release && double_tap) {
      auto elapsed = shell::clock().now() - *slot.last_release;
      is_double = elapsed >= Instant::duration::zero() && elapsed < kDoubleTapWindow;
    }
    if (is_double) slot.latched = true;
    emit(app, hold, "pressed");
    if (is_double) emit(app, double_tap, "pressed");
    return;
  }
  slot.held = false;
  slot.last_release = shell::clock().now();
  const bool was_latched = slot.latched;
  slot.latched = false;
  emit(app, hold, "released");
  if (was_latched && double_tap) emit(app, double_tap, "released");
}

void evaluate_chords(shell::App& app, State& state) {
  const bool control = state.left_control || state.slots[kSlotRightControl].held;
  const bool chord_a = state.slots[kSlotFn].held && control;
  const bool chord_b = control && (state.left_command || state.right_command) &&
                       (state.left_option || state.right_option);
  if (chord_a != state.chord_fn_ctrl) {
    state.chord_fn_ctrl = chord_a;
    emit(app, "command-fn-ctrl", chord_a ? "pressed" : "released");
  }
  if (chord_b != state.chord_ctrl_win_alt) {
    state.chord_ctrl_win_alt = chord_b;
    emit(app, "command-ctrl-win-alt", chord_b ? "pressed" : "released");
  }
}

void emit(shell::App& app, std::string_view trigger, std::string_view state) {
  logger()->debug("modifier hotkey (macOS tap): trigger={} state={}", trigger, state);
  try {
    app.emit("talvo://hotkey",
             hotkey::HotkeyEvent{std::string(state), std::string(trigger)}.to_json());
  } catch (const std::exception& e) {
    logger()->error("modifier hotkey emit failed: {}", e.what());
  }
}

}  // namespace hotkey_modifier_macos
