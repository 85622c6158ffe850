/*
 * Puts modifiers in a fixed order, whatever their bit values: kShift | kSuper with "KeyC" gives
 * "Super+Shift+KeyC".
 */
#include "platform/hotkeys.h"

namespace platform {

std::string describe(const KeyCombo& combo) {
  std::string out;
  if (combo.modifiers & kSuper) out += "Super+";
  if (combo.modifiers & kControl) out += "Control+";
  if (combo.modifiers & kAlt) out += "Alt+";
  if (combo.modifiers & kShift) out += "Shift+";
  return out + combo.code;
}

}  // namespace platform
