// Synthetic keyboard events, in the shape of Quartz event services: an event source, key-down
// and key-up events by virtual key code, a Unicode string of UTF-16 code units carried by an
// event, modifier flags, and posting at the HID event tap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/key_flags.h"
#include "platform/result.h"

namespace platform {

// Virtual key codes of the ANSI layout used by the core.
inline constexpr uint16_t kKeyCodeA = 0;  // typed characters carry their own string
inline constexpr uint16_t kKeyCodeC = 8;
inline constexpr uint16_t kKeyCodeV = 9;

struct KeyEvent {
  uint16_t key_code = 0;
  bool key_down = true;
  std::u16string unicode;  // UTF-16 code units; empty: the key's own character
  uint64_t flags = 0;      // replaced as a whole by set_flags
  void set_unicode_string(std::u16string units) { unicode = std::move(units); }
  void set_flags(uint64_t value) { flags = value; }
};

// An event source with the HID system state. Event creation may fail.
class EventSource {
 public:
  virtual ~EventSource() = default;
  [[nodiscard]] virtual Result<KeyEvent> create_keyboard_event(uint16_t key_code,
                                                               bool key_down) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A new event source; fails when the system refuses one.
  [[nodiscard]] virtual Result<std::unique_ptr<EventSource>> create_source() = 0;
  // Posts an event at the HID event tap: it reaches the focused application.
  virtual void post(const KeyEvent& event) = 0;
  // The text (UTF-16 code units) a typing run is about to post character by character, so that a
  // backend that has to prepare keys for characters can prepare many at once. Optional.
  virtual void will_type(std::u16string_view /*units*/) {}
};

// The keyboard of the selected platform. Any thread.
Keyboard& keyboard();

}  // namespace platform
