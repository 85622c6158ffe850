// The outline a page gives its window, for a window manager without a compositor: there a
// transparent window's cleared pixels are drawn black, so the window is cut to the boxes its page
// marks (rounded rectangles) through the X Shape extension. Kept free of GTK so the arithmetic
// can be tested without a display.
#pragma once

#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::gtk {

// A box of the page in its window's pixels, with the radius of its corners.
struct RoundedBox {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// A whole-pixel rectangle of the window's shape.
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The script world and message handler through which a page tells its outline.
inline constexpr const char* kShapeWorld = "talvo-window-shape";
inline constexpr const char* kShapeHandler = "talvoWindowShape";

// The script, run in its own world, that watches the page's marked boxes (elements with a
// "data-window-shape" attribute) and posts their outline to kShapeHandler whenever it changes:
// a JSON text {"width", "height", "parts": [[x, y, width, height, radius], ...], "breath"} in
// the page's viewport pixels, or "" when the page marks none. "breath" is the mark the shell
// breathes for the page (breath.h), or null. It reads the outline again when elements come and
// go or the viewport is resized, and once more when their entrance animation has settled.
extern const char* const kShapeScript;

// The boxes of the script's answer scaled from the page's viewport to a window of that size.
// An empty list when the page marks none; a failure for text of another form.
[[nodiscard]] Result<std::vector<RoundedBox>> parse_shape(std::string_view text, int window_width,
                                                          int window_height);

// The pixels a box covers: a pixel belongs to it when its centre lies inside the rounded
// rectangle (the radius limited to half the shorter side). Rows of a corner each get their own
// rectangle; the straight middle is one.
[[nodiscard]] std::vector<ShapeRect> shape_rects(const std::vector<RoundedBox>& boxes);

}  // namespace shell::gtk
