// The global-shortcut plug-in: system-wide accelerator hot keys. Built with a list of initial
// accelerator strings and one handler; registers them with the desktop when it joins the
// application and then registers and unregisters more on request. Every key event of a
// registered combination reaches the handler with the parsed shortcut and the state.
//
// Accelerator strings are key names joined by "+": modifiers ("Cmd", "Command", "Meta",
// "Super", "Ctrl", "Control", "Alt", "Option", "Shift", "CmdOrCtrl") and one main key (key codes
// such as "KeyC", "Digit1", "F5", "Numpad7", "ArrowUp", "Space", "Escape", "Comma", or a single
// letter, digit or punctuation character). Names are matched without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkeys.h"
#include "shell/app.h"
#include "shell/result.h"

namespace shell::plugins::global_shortcut {

// What "CmdOrCtrl" stands for: Command on a Mac desktop (the simulated one), Control elsewhere.
enum class CmdOrCtrl { Command, Control };
CmdOrCtrl platform_cmd_or_ctrl();

// A parsed accelerator: modifier bits, the main key's code and the identifier. Two strings that
// parse to the same modifiers and key have the same identifier.
struct Shortcut {
  uint32_t modifiers = 0;  // platform::Modifier bits
  std::string code;        // canonical key code ("KeyC")
  uint32_t id = 0;
  platform::KeyCombo combo() const { return {modifiers, code}; }
};

[[nodiscard]] Result<Shortcut> parse(std::string_view accelerator, CmdOrCtrl cmd_or_ctrl);
// Parses with this platform's meaning of "CmdOrCtrl".
[[nodiscard]] Result<Shortcut> parse(std::string_view accelerator);

enum class ShortcutState { Pressed, Released };

// Called once per key event, on the desktop backend's thread.
using Handler = std::function<void(App&, const Shortcut&, ShortcutState)>;

class GlobalShortcut final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  // Registers the initial shortcuts. One the desktop refuses is logged and left unregistered
  // (`is_registered` tells); the installation goes on.
  Status initialize(App& app) override;

  // Registers one more accelerator. Fails when it does not parse, when this plug-in already
  // holds the combination, or when the desktop refuses it.
  [[nodiscard]] Status register_shortcut(std::string_view accelerator);
  // Releases a registered accelerator (any spelling of the same combination).
  [[nodiscard]] Status unregister_shortcut(std::string_view accelerator);
  bool is_registered(std::string_view accelerator) const;

 private:
  friend class Builder;
  GlobalShortcut(std::vector<Shortcut> initial, Handler handler,
                 std::unique_ptr<platform::GlobalHotkeys> backend, CmdOrCtrl cmd_or_ctrl);
  void on_key(const platform::KeyCombo& combo, platform::KeyState state);

  std::vector<Shortcut> initial_;
  Handler handler_;
  std::unique_ptr<platform::GlobalHotkeys> backend_;
  CmdOrCtrl cmd_or_ctrl_;
  App* app_ = nullptr;
  mutable std::mutex mutex_;
  std::map<uint32_t, Shortcut> registered_;
};

class Builder {
 public:
  Builder();
  // Parses the initial accelerators; the first one that does not parse is the error.
  [[nodiscard]] Status with_shortcuts(const std::vector<std::string>& accelerators);
  Builder& with_handler(Handler handler);
  // Replaces the desktop's registrar (tests); the default is the selected platform's.
  Builder& with_backend(std::unique_ptr<platform::GlobalHotkeys> backend);
  Builder& with_cmd_or_ctrl(CmdOrCtrl cmd_or_ctrl);
  std::shared_ptr<GlobalShortcut> build();

 private:
  std::vector<std::string> accelerators_;
  Handler handler_;
  std::unique_ptr<platform::GlobalHotkeys> backend_;
  CmdOrCtrl cmd_or_ctrl_;
};

}  // namespace shell::plugins::global_shortcut
