// A tray icon as the shell builds it: identifier, tooltip, image, a flat menu and the two
// handlers. The window host owns the live icon; the application keeps it for its whole life.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/context.h"

namespace shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  Icon icon;
  bool icon_as_template = false;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  // Both run on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const TrayConfig& config() const = 0;
  // Runs the menu handler as if the user chose the item (tests and the control channel).
  void choose(const std::string& item_id) const {
    if (config().on_menu) config().on_menu(item_id);
  }
  void icon_event(const TrayIconEvent& event) const {
    if (config().on_icon) config().on_icon(event);
  }
};

}  // namespace shell
