// The workspace: the frontmost application, running applications by bundle identifier and
// activation. Either name of an application may be missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RunningApplication {
  int64_t pid = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> localized_name;
};

// Activation option: bring all of the application's windows forward.
inline constexpr uint64_t kActivateAllWindows = 1;

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> frontmost_application() = 0;
  // The running applications with exactly this bundle identifier, in launch order.
  virtual std::vector<RunningApplication> running_applications(
      std::string_view bundle_identifier) = 0;
  // Asks the application to come to the front; its answer (yes or no) is returned.
  virtual bool activate(const RunningApplication& application, uint64_t options) = 0;
};

// The workspace of the selected platform. Any thread.
Workspace& workspace();

}  // namespace platform
