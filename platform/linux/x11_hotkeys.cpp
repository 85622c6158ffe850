#include <memory>
#include <string>

#include "platform/hotkeys.h"

namespace platform {

std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys(std::string* why_not) {
  if (why_not) *why_not = "global hot keys are not supported on this desktop";
  return nullptr;
}

}  // namespace platform
