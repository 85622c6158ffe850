// System commands: the target, system information and the System Settings openers.
#include "src/system.h"

#include "src/commands/handlers.h"

namespace commands {

namespace {

Result<json> open_pane(std::string_view pane) {
  if (auto ok = open_system_settings(pane); !ok) return shell::fail(ok.error());
  return json(nullptr);
}

}  // namespace

Result<json> target_os(Call& /*call*/) { return json(target_os()); }

Result<json> system_info(Call& call) { return to_json(system_info(call.app.context().package)); }

Result<json> open_microphone_settings(Call& /*call*/) { return open_pane(kMicrophonePane); }

Result<json> open_accessibility_settings(Call& /*call*/) { return open_pane(kAccessibilityPane); }

Result<json> open_input_monitoring_settings(Call& /*call*/) {
  return open_pane(kInputMonitoringPane);
}

}  // namespace commands
