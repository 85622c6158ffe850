// Accelerator hot keys: push-to-talk, copy-last and Command Mode. Keeps the three registered
// accelerator strings, registers them through the global-shortcut plug-in and turns its key
// reports into "talvo://hotkey" and "talvo://copy-last" events.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/json.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace shell {
class App;
}

namespace hotkey {

// A value behind its own lock. A guard that is dropped while an exception unwinds marks the
// lock unusable ("poisoned"): the value may be half-written, so later lock() calls answer
// nothing until clear_poison().
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // The guard, or nothing when the lock is poisoned.
  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  void clear_poison() {
    std::lock_guard l(mutex_);
    poisoned_ = false;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

namespace active_ptt {
// Push-to-talk accelerator; "" when none is registered.
Guarded<std::string>& ACTIVE_PTT();
}  // namespace active_ptt
namespace active_copy {
// Copy-last accelerator; never empty, "CmdOrCtrl+Alt+C" at start.
Guarded<std::string>& ACTIVE_COPY();
}  // namespace active_copy
namespace active_command {
// Command Mode accelerator; "" when none is registered.
Guarded<std::string>& ACTIVE_COMMAND();
}  // namespace active_command

// Payload of "talvo://hotkey": `state` ("pressed" or "released") and `trigger`, in that order.
struct HotkeyEvent {
  std::string state;
  std::string trigger;
  shell::json to_json() const { return shell::json{{"state", state}, {"trigger", trigger}}; }
};
inline constexpr shell::FieldSchema kHotkeyEventFields[] = {{"state", R"("pressed" | "released")"},
                                                            {"trigger", "string"}};
inline constexpr shell::Schema kHotkeyEventSchema{"HotkeyEvent", "Payload of \"talvo://hotkey\".",
                                                  kHotkeyEventFields};

inline constexpr const char* kDefaultCopyHotkey = "CmdOrCtrl+Alt+C";

// Splits at "+", trims every part, drops empty parts, joins with "+", then checks that the
// result parses. Fails with "hotkey is empty" or "invalid hotkey: {e}".
[[nodiscard]] shell::Result<std::string> normalize_shortcut(std::string_view text);
// The identifier of the parsed combination, or "invalid hotkey: {e}".
[[nodiscard]] shell::Result<uint32_t> shortcut_id(std::string_view text);

bool is_copy_shortcut(uint32_t id);
bool is_command_shortcut(uint32_t id);

// "talvo://hotkey" with trigger "combo" / "command-combo"; "talvo://copy-last" with null.
void emit_combo(shell::App& app, std::string_view state);
void emit_command(shell::App& app, std::string_view state);
void emit_copy(shell::App& app);

// The plug-in's handler: copy-last first, then Command Mode, then push-to-talk.
void handle_shortcut(shell::App& app, const shell::plugins::global_shortcut::Shortcut& shortcut,
                     shell::plugins::global_shortcut::ShortcutState state);

// The five commands' bodies (main thread). Each answers the normalised accelerator now
// registered, or null for the unregister commands.
[[nodiscard]] shell::Result<std::string> register_ptt(shell::App& app, std::string_view shortcut);
[[nodiscard]] shell::Status unregister_ptt(shell::App& app);
[[nodiscard]] shell::Result<std::string> register_copy(shell::App& app, std::string_view shortcut);
[[nodiscard]] shell::Result<std::string> register_command(shell::App& app,
                                                          std::string_view shortcut);
[[nodiscard]] shell::Status unregister_command(shell::App& app);

// Installs the global-shortcut plug-in with its handler and the default copy-last hot key.
// Called once by the start-up hook on the main thread.
[[nodiscard]] shell::Status install(shell::App& app);

}  // namespace hotkey
