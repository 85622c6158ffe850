// Hot-key commands: the accelerator roles and the modifier-only listener.
#include "src/commands/handlers.h"
#include "src/hotkey.h"
#include "src/hotkey_modifier_macos.h"

namespace commands {

Result<json> register_ptt_hotkey(Call& call) {
  // The answer is the string that the registration returns, not an echo of the argument, so the
  // page should use the returned one.
  auto r = hotkey::register_ptt(call.app, call.args.str("shortcut"));
  if (!r) return shell::fail(r.error());
  return json(*r);
}

Result<json> unregister_ptt_hotkey(Call& call) {
  // A status carries no value, so success becomes null.
  if (auto s = hotkey::unregister_ptt(call.app); !s) return shell::fail(s.error());
  return json(nullptr);
}

// The table has no command that unregisters this role, unlike the other two.
Result<json> register_copy_hotkey(Call& call) {
  auto r = hotkey::register_copy(call.app, call.args.str("shortcut"));
  if (!r) return shell::fail(r.error());
  return json(*r);
}

Result<json> register_command_hotkey(Call& call) {
  // Same pattern as the other roles, but kept apart so each can be replaced or removed alone.
  auto r = hotkey::register_command(call.app, call.args.str("shortcut"));
  if (!r) return shell::fail(r.error());
  return json(*r);
}

Result<json> unregister_command_hotkey(Call& call) {
  if (auto s = hotkey::unregister_command(call.app); !s) return shell::fail(s.error());
  return json(nullptr);
}

Result<json> enable_modifier_listener(Call& call) {
  // No command in the table removes the listener again.
  if (auto s = hotkey_modifier_macos::install(call.app); !s) return shell::fail(s.error());
  return json(nullptr);
}

}  // namespace commands
