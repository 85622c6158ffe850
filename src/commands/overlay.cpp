// Overlay window commands.
#include "src/commands/handlers.h"

namespace commands {

Result<json> set_overlay_visible(Call& /*call*/) { return not_built("set_overlay_visible"); }

Result<json> reposition_overlay(Call& /*call*/) { return not_built("reposition_overlay"); }

}  // namespace commands
