// The Accessibility interface on Linux through AT-SPI, spoken over D-Bus (GDBus) on the
// accessibility bus: the focused element is the accessible with the FOCUSED state in the
// application that owns the frontmost window; its AT-SPI role and states map onto the role and
// subrole names of the Accessibility interface by one table, its text (or number) is its value.
// X11 knows no per-process Accessibility grant, so the process always counts as trusted; when
// the accessibility bus or the application cannot be reached, the focused element is one whose
// attributes cannot be read, which classifies as unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/linux/accessibility_switch.h"
#include "platform/linux/x11_workspace.h"

namespace platform::x11 {

// Turns the desktop's accessibility switch on while we run (platform/linux/accessibility_switch.h)
// so that Qt and Chromium export their trees; restore_accessibility_status turns it off at exit.
std::unique_ptr<Accessibility> make_atspi_accessibility(X11Workspace& workspace);

// The Accessibility role and subrole of an AT-SPI role with the element's states: editable
// (EDITABLE), multi-line (MULTI_LINE) and whether it offers the Text interface.
struct AxRoles {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  bool operator==(const AxRoles&) const = default;
};
AxRoles map_atspi_role(uint32_t atspi_role, bool editable, bool multi_line, bool has_text);

}  // namespace platform::x11
