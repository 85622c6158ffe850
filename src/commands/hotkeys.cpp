// Hot-key commands.
#include "src/commands/handlers.h"

namespace commands {

Result<json> register_ptt_hotkey(Call& /*call*/) { return not_built("register_ptt_hotkey"); }

Result<json> unregister_ptt_hotkey(Call& /*call*/) { return not_built("unregister_ptt_hotkey"); }

Result<json> register_copy_hotkey(Call& /*call*/) { return not_built("register_copy_hotkey"); }

Result<json> register_command_hotkey(Call& /*call*/) { return not_built("register_command_hotkey"); }

Result<json> unregister_command_hotkey(Call& /*call*/) { return not_built("unregister_command_hotkey"); }

Result<json> enable_modifier_listener(Call& /*call*/) { return not_built("enable_modifier_listener"); }

}  // namespace commands
