// Local backend commands.
#include "src/commands/handlers.h"
#include "src/sidecar.h"

namespace commands {

Result<json> backend_info(Call& call) {
  return sidecar::to_json(call.app.state<sidecar::BackendState>().snapshot());
}

}  // namespace commands
