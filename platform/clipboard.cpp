#include "platform/clipboard.h"

#include "platform/platform.h"
#ifdef TALVO_WITH_SIM
#include "platform/sim/desktop.h"
#endif

namespace platform {
namespace {

class UnavailableClipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> open() override {
    return fail("the clipboard is not available on this desktop");
  }
};

}  // namespace

Clipboard& clipboard() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return sim::desktop().clipboard();
#endif
  static UnavailableClipboard unavailable;
  return unavailable;
}

}  // namespace platform
