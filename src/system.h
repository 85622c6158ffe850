// The system commands' functions: the platform the build targets, system information and the
// System Settings panes opened through the opener tool.
#pragma once

#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/json.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace commands {

// The System Settings panes the application depends on.
inline constexpr std::string_view kMicrophonePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kInputMonitoringPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";

// "macos" on the simulated Mac desktop; this machine's own system otherwise ("linux").
std::string target_os();
// "x86_64" on the simulated Mac desktop; the architecture of this build otherwise.
std::string target_arch();

struct SystemInfo {
  std::string os;
  std::string arch;
  std::string app_version;
};

SystemInfo system_info(const shell::PackageInfo& package);
shell::json to_json(const SystemInfo& info);
inline constexpr shell::FieldSchema kSystemInfoFields[] = {
    {"os", "string"}, {"arch", "string"}, {"app_version", "string"}};
inline constexpr shell::Schema kSystemInfoSchema{
    "SystemInfo", "The system and the application's version.", kSystemInfoFields};

// Starts the opener tool with the pane address and waits for it; its exit status is not
// reported. Fails with "open System Settings: {e}" when it cannot be started or waited for.
// Outside the simulated Mac desktop a macOS settings address is refused without starting the
// tool: xdg-open would hand it to a browser.
[[nodiscard]] shell::Status open_system_settings(std::string_view pane);

}  // namespace commands
