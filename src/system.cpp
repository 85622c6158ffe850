/*
 * Reports the system, architecture and version of the application, and opens settings panes. The
 * platform selected at run time decides first: the simulated Mac desktop gives fixed answers and
 * accepts macOS pane addresses. Elsewhere the system name is fixed and the architecture comes from
 * the compiler's predefined macros.
 */
#include "src/system.h"

#include "platform/opener.h"
#include "platform/platform.h"

namespace commands {

std::string target_os() {
  if (platform::selected() == platform::Kind::Sim) return "macos";
  return "linux";
}

std::string target_arch() {
  // Checked before the build's macros, so an aarch64 build still answers x86_64 on the simulated
  // desktop.
  if (platform::selected() == platform::Kind::Sim) return "x86_64";
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

SystemInfo system_info(const shell::PackageInfo& package) {
  return SystemInfo{target_os(), target_arch(), package.version.to_string()};
}

// The keys must stay equal to the names in kSystemInfoFields, which describes this object.
shell::json to_json(const SystemInfo& info) {
  shell::json out = shell::json::object();
  out["os"] = info.os;
  out["arch"] = info.arch;
  out["app_version"] = info.app_version;
  return out;
}

shell::Status open_system_settings(std::string_view pane) {
  if (platform::selected() != platform::Kind::Sim && pane.starts_with("x-apple.systempreferences:"))
    return shell::fail("open System Settings: this desktop has no macOS System Settings");
  // The tool's exit status is not reported: a pane the system does not know still succeeds.
  auto opened = platform::opener().open_and_wait(std::string(pane));
  if (!opened) return shell::fail("open System Settings: " + opened.error());
  return {};
}

}  // namespace commands
