// Keyboard event taps, as the Mac desktop offers them: a tap sees keyboard events before any
// application does and, as an active filter, may drop them. Taps need two grants of the user:
// Input Monitoring (listening to events) and Accessibility (being a trusted process). A tap
// delivers its events on the run loop of the thread that added its source and runs that loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/key_flags.h"
#include "platform/result.h"

namespace platform {

enum class TapEventType : uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  // Notices that the system turned the tap off.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// Virtual key codes of the Mac keyboard used here.
namespace keycode {
inline constexpr uint16_t kEscape = 53;
inline constexpr uint16_t kRightCommand = 54;
inline constexpr uint16_t kLeftCommand = 55;
inline constexpr uint16_t kLeftShift = 56;
inline constexpr uint16_t kCapsLock = 57;
inline constexpr uint16_t kLeftOption = 58;
inline constexpr uint16_t kLeftControl = 59;
inline constexpr uint16_t kRightShift = 60;
inline constexpr uint16_t kRightOption = 61;
inline constexpr uint16_t kRightControl = 62;
inline constexpr uint16_t kFunction = 63;
}  // namespace keycode

constexpr uint64_t event_mask_bit(TapEventType type) {
  return static_cast<uint32_t>(type) < 64 ? 1ull << static_cast<uint32_t>(type) : 0;
}

struct TapEvent {
  TapEventType type = TapEventType::KeyDown;
  uint16_t key_code = 0;  // the keyboard key-code field
  uint64_t flags = 0;     // device-independent flags
};

enum class TapAnswer { Pass, Drop };
using TapCallback = std::function<TapAnswer(const TapEvent&)>;

enum class TapLocation { Hid = 0 };
enum class TapPlacement { HeadInsert = 0 };
enum class TapOptions { ActiveFilter = 0, ListenOnly = 1 };

struct TapSpec {
  TapLocation location = TapLocation::Hid;
  TapPlacement placement = TapPlacement::HeadInsert;
  TapOptions options = TapOptions::ActiveFilter;
  uint64_t events_of_interest = 0;  // event_mask_bit(...) values or-ed together
};

// A created tap; destroying the handle releases it.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void enable(bool on) = 0;
};

// A run-loop source made from a tap's port.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // Whether this desktop has event taps at all; the failure says why not.
  [[nodiscard]] virtual Status available() { return {}; }
  // Input Monitoring: the current grant, and the request that shows the system's prompt.
  virtual bool preflight_listen_event_access() = 0;
  virtual bool request_listen_event_access() = 0;
  // Accessibility: the trust check, and the check that may prompt the user.
  virtual bool is_process_trusted() = 0;
  virtual bool is_process_trusted_with_prompt(bool prompt) = 0;
  // Creates a tap, or answers null when the system refuses it.
  virtual std::unique_ptr<EventTap> create_tap(const TapSpec& spec, TapCallback callback) = 0;
  // A source for the tap's port, or null.
  virtual std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, int order) = 0;
  // Adds a source to the calling thread's run loop in the common modes.
  virtual void add_to_current_run_loop(RunLoopSource& source) = 0;
  // Runs the calling thread's run loop until `stop` is requested (or the loop fails).
  virtual void run_current_run_loop(std::stop_token stop) = 0;
};

// The selected platform's event taps (see EventTaps::available). Any thread.
EventTaps& event_taps();

}  // namespace platform
