/*
 * Chooses the Accessibility backend anew on each call: simulated, X11, or a fallback that reports
 * no trust and yields no elements or values.
 */
#include "platform/accessibility.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_X11_DESKTOP
#include "platform/linux/x11_backends.h"
#endif
#ifdef TALVO_WITH_SIM
#include "platform/sim/desktop.h"
#endif

namespace platform {
namespace {

// This desktop has no Accessibility interface yet: the process never counts as trusted.
class UnavailableAccessibility final : public Accessibility {
 public:
  bool is_process_trusted() override { return false; }
  std::optional<AxElement> create_system_wide() override { return std::nullopt; }
  std::optional<AxValue> copy_attribute_value(AxElement /*element*/,
                                              std::string_view /*attribute*/) override {
    return std::nullopt;
  }
};

}  // namespace

Accessibility& accessibility() {
#ifdef TALVO_WITH_SIM
  // Asked before the session check, so a selected simulation wins even inside an X11 session.
  if (selected() == Kind::Sim) return sim::desktop().accessibility();
#endif
#ifdef TALVO_WITH_X11_DESKTOP
  if (x11::detect_session() == x11::Session::X11) return *x11::backends().accessibility;
#endif
  // Built on the first call that gets here and kept until exit, so the returned reference stays
  // valid.
  static UnavailableAccessibility unavailable;
  return unavailable;
}

}  // namespace platform
