// Text insertion, clipboard and selection commands.
#include "src/commands/handlers.h"

namespace commands {

Result<json> paste_text(Call& /*call*/) { return not_built("paste_text"); }

Result<json> copy_last_to_clipboard(Call& /*call*/) { return not_built("copy_last_to_clipboard"); }

Result<json> read_clipboard(Call& /*call*/) { return not_built("read_clipboard"); }

Result<json> capture_selection(Call& /*call*/) { return not_built("capture_selection"); }

Result<json> frontmost_app(Call& /*call*/) { return not_built("frontmost_app"); }

}  // namespace commands
