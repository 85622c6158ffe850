/*
 * Shows, hides and places the overlay window. Placement looks for the monitor under the cursor,
 * falls back to the primary one, and puts the overlay at its bottom centre, working in logical
 * units because monitors and window may have different scale factors. set_overlay_visible treats
 * placement as optional, while reposition_overlay reports its failure to the caller.
 */
#include "src/overlay.h"

#include "shell/app.h"
#include "src/log_targets.h"

namespace commands {

namespace {

auto log() { return core_log::module("commands"); }

// The primary monitor, the fall-back of every failure to find the cursor's monitor.
shell::Result<std::optional<shell::Monitor>> fallback_primary(shell::Window& w) {
  return w.primary_monitor();
}

shell::Result<std::optional<shell::Monitor>> monitor_under_cursor(shell::Window& w) {
  auto cursor = w.cursor_position();
  if (!cursor) {
    log()->warn("overlay reposition: cursor_position failed ({}) → fallback primary",
                cursor.error());
    return fallback_primary(w);
  }
  auto monitors = w.available_monitors();
  if (!monitors) {
    log()->warn("overlay reposition: available_monitors failed ({}) → fallback primary",
                monitors.error());
    return fallback_primary(w);
  }
  // Stays 1.0 when the primary monitor cannot be read or there is none, which leaves the cursor
  // position unscaled.
  double primary_scale = 1.0;
  if (auto primary = w.primary_monitor(); primary && primary->has_value()) {
    primary_scale = (*primary)->scale_factor;
  }
  // The cursor is divided by the primary monitor's scale, each monitor's rectangle by its own.
  // With a primary scale of 2, a cursor at (3000, 500) becomes (1500, 250).
  const double cx = cursor->x / primary_scale;
  const double cy = cursor->y / primary_scale;
  for (const auto& m : *monitors) {
    const double s = m.scale_factor;
    const double x = m.position.x / s, y = m.position.y / s;
    const double mw = m.size.width / s, mh = m.size.height / s;
    // The right and bottom edges are excluded, so a point on the border between two adjoining
    // monitors matches only one of them.
    if (x <= cx && cx < x + mw && y <= cy && cy < y + mh) return std::optional<shell::Monitor>{m};
  }
  log()->warn("overlay reposition: cursor=({},{}) вне всех {} мониторов → fallback primary", cx, cy,
              monitors->size());
  return fallback_primary(w);
}

}  // namespace

shell::Status reposition_overlay_under_cursor(shell::App& /*app*/, shell::Window& overlay,
                                              double bottom_margin) {
  auto chosen = monitor_under_cursor(overlay);
  if (!chosen) return shell::fail(chosen.error());
  // Having no monitor at all is not an error: the overlay stays where it is and the caller sees
  // success.
  if (!chosen->has_value()) return {};
  const shell::Monitor& m = **chosen;

  auto ws = overlay.scale_factor();
  if (!ws) return shell::fail(ws.error());
  auto outer = overlay.outer_size();
  if (!outer) return shell::fail(outer.error());

  const double ms = m.scale_factor;
  const double mx = m.position.x / ms, my = m.position.y / ms;
  const double mw = m.size.width / ms, mh = m.size.height / ms;
  const double ww = outer->width / *ws, wh = outer->height / *ws;
  // A 3840x2160 monitor at (0,0) with scale 2 is 1920x1080 logical, and an 800x200 window at scale
  // 2 is 400x100. With a margin of 40, left is (1920 - 400) * 0.5 = 760 and top is 1080 - 100 - 40
  // = 940.
  const double left = mx + (mw - ww) * 0.5;
  const double top = my + mh - wh - bottom_margin;

  log()->info("overlay reposition: mon_phys=({},{} {}x{} @{}) win_phys={}x{} @{} → logical=({},{})",
              m.position.x, m.position.y, m.size.width, m.size.height, ms, outer->width,
              outer->height, *ws, left, top);
  return overlay.set_position(shell::LogicalPosition{left, top});
}

shell::Status set_overlay_visible(shell::App& app, bool visible, bool reposition,
                                  double bottom_margin) {
  auto overlay = app.window("overlay");
  if (!overlay) return shell::fail("overlay window not found");
  shell::Window& w = **overlay;
  if (visible) {
    if (reposition) {
      // Done before show, so the overlay does not appear at its old place first. A failure is only
      // logged, as a misplaced overlay is still shown.
      if (auto s = reposition_overlay_under_cursor(app, w, bottom_margin); !s)
        log()->warn("overlay reposition under cursor: {}", s.error());
    }
    if (auto s = w.show(); !s) return shell::fail("set overlay visible=true: " + s.error());
    return {};
  }
  if (auto s = w.hide(); !s) return shell::fail("set overlay visible=false: " + s.error());
  return {};
}

shell::Status reposition_overlay(shell::App& app, double bottom_margin) {
  auto overlay = app.window("overlay");
  if (!overlay) return shell::fail("overlay window not found");
  if (auto s = reposition_overlay_under_cursor(app, **overlay, bottom_margin); !s)
    return shell::fail("reposition overlay: " + s.error());
  return {};
}

}  // namespace commands
