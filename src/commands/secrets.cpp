// Keychain and sign-in commands.
#include "src/commands/handlers.h"
#include "src/commands/norik.h"

namespace commands {

Result<json> secret_get(Call& /*call*/) { return not_built("secret_get"); }

Result<json> secret_set(Call& /*call*/) { return not_built("secret_set"); }

Result<json> secret_delete(Call& /*call*/) { return not_built("secret_delete"); }

Result<json> norik_loopback_authorize(Call& /*call*/) { return not_built("norik_loopback_authorize"); }

// A sign-in starts with the flag cleared, so a cancel from an earlier one has no effect.
void prepare_norik_loopback_authorize(Call& call) {
  call.app.state<NorikAuthCancel>().cancelled.store(false);
}

Result<json> norik_cancel_loopback(Call& call) {
  call.app.state<NorikAuthCancel>().cancelled.store(true);
  return json(nullptr);
}

}  // namespace commands
