// System commands: the target, system information and the System Settings openers.
#include "src/commands/handlers.h"

namespace commands {

Result<json> target_os(Call& /*call*/) { return not_built("target_os"); }

Result<json> system_info(Call& /*call*/) { return not_built("system_info"); }

Result<json> open_microphone_settings(Call& /*call*/) { return not_built("open_microphone_settings"); }

Result<json> open_accessibility_settings(Call& /*call*/) { return not_built("open_accessibility_settings"); }

Result<json> open_input_monitoring_settings(Call& /*call*/) { return not_built("open_input_monitoring_settings"); }

}  // namespace commands
