// System-wide key registrations ("global hot keys"): a combination of modifiers and one main key
// is registered for this application; its presses and releases then reach the registration's
// handler whichever application has the focus. A combination that another application already
// holds cannot be registered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace platform {

// Modifier bits of a combination. `Super` is the Command key on a Mac desktop, the Super
// (Windows) key on Linux.
enum Modifier : uint32_t {
  kShift = 1u << 0,
  kControl = 1u << 1,
  kAlt = 1u << 2,
  kSuper = 1u << 3,
};

// A combination: modifier bits and the main key, named by its key code ("KeyC", "Digit1",
// "Space", "F5", "Numpad7", "ArrowUp", "Escape", "Comma", ...).
struct KeyCombo {
  uint32_t modifiers = 0;
  std::string code;
  bool operator==(const KeyCombo&) const = default;
};

// Readable form for messages: "Super+Alt+KeyC".
std::string describe(const KeyCombo& combo);

enum class KeyState { Pressed, Released };

// One application's registrations with the desktop. Destroying it releases them all.
// The handler may be called on a thread of the backend (not necessarily the main thread).
class GlobalHotkeys {
 public:
  using Handler = std::function<void(const KeyCombo&, KeyState)>;
  virtual ~GlobalHotkeys() = default;
  // Sets the one handler that receives every registered combination's key events.
  virtual void set_handler(Handler handler) = 0;
  [[nodiscard]] virtual Status register_combo(const KeyCombo& combo) = 0;
  [[nodiscard]] virtual Status unregister_combo(const KeyCombo& combo) = 0;
};

// A desktop's registration service: each application connects once and gets its own
// registrations.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  virtual std::unique_ptr<GlobalHotkeys> connect() = 0;
};

// Registrations with the selected platform's desktop: the simulated desktop, an X11 display on
// Linux when one is reachable, otherwise a registrar whose every registration fails with a
// message saying why.
std::unique_ptr<GlobalHotkeys> make_global_hotkeys();

}  // namespace platform
