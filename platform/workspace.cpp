#include "platform/workspace.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_SIM
#include "platform/sim/desktop.h"
#endif

namespace platform {
namespace {

// This desktop cannot name its applications yet: none is frontmost, none can be activated.
class UnavailableWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmost_application() override { return std::nullopt; }
  std::vector<RunningApplication> running_applications(
      std::string_view /*bundle_identifier*/) override {
    return {};
  }
  bool activate(const RunningApplication& /*application*/, uint64_t /*options*/) override {
    return false;
  }
};

}  // namespace

Workspace& workspace() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return sim::desktop().workspace();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  if (x11::detect_session() == x11::Session::X11) return *x11::backends().workspace;
#endif
  static UnavailableWorkspace unavailable;
  return unavailable;
}

}  // namespace platform
