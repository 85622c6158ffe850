// A mark the shell draws over its page and breathes, in place of an endless page animation. A
// web view redraws a changed page for milliseconds of CPU a frame (with software GL, a tenth of a
// core at its full frame rate); the shell draws the few steps a second a slow breath needs for a
// fraction of that. The page marks an element with the attribute "data-native-breath", whose
// value is the breath as JSON ({"periodMs", "opacity": [rest, peak], "scale": [rest, peak],
// "ease": [x1, y1, x2, y2]}), holding an SVG of rounded rectangles; the outline script
// (window_shape.h) reports the element's box, the SVG's view box, rectangles and colour, and the
// colour behind the element. The shell then paints that square of the window itself: the
// colour behind, then the mark at the breath's opacity and scale about the box's centre. So the
// element must sit on one colour, over the whole box grown to its peak scale. Kept free of GTK
// so that it can be tested without a display.
#pragma once

#include <cairo.h>

#include <optional>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::gtk {

// A colour with straight (not premultiplied) alpha, each part 0 to 1.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct Breath {
  // The element's box in the page's viewport pixels; the mark scales about its centre.
  double x = 0, y = 0, width = 0, height = 0;
  // The SVG's view box, fitted into the box and centred (as an SVG's default aspect ratio does).
  double view_x = 0, view_y = 0, view_width = 0, view_height = 0;
  struct Bar {
    double x = 0, y = 0, width = 0, height = 0, rx = 0, ry = 0;
    bool operator==(const Bar&) const = default;
  };
  std::vector<Bar> bars;  // in view-box units
  Rgba fill;              // the mark's colour
  Rgba background;        // what lies behind the element
  // One breath: from rest to peak in the first half of the period and back in the second, each
  // half eased by the cubic Bézier curve `ease` (CSS's cubic-bezier(x1, y1, x2, y2)).
  double period_ms = 0;
  double opacity_rest = 1, opacity_peak = 1, scale_rest = 1, scale_peak = 1;
  double ease[4] = {0, 0, 1, 1};
  bool operator==(const Breath&) const = default;
};

struct BreathFrame {
  double opacity = 1, scale = 1;
};

// The shell draws a breath every this many milliseconds.
inline constexpr int kBreathStepMs = 100;

// CSS's cubic-bezier(x1, y1, x2, y2) (x1 and x2 within 0..1) at the progress t (0..1).
[[nodiscard]] double cubic_bezier(const double (&curve)[4], double t);

// The breath `ms` after it began.
[[nodiscard]] BreathFrame breath_at(const Breath& breath, double ms);

// The member "breath" of the outline script's answer (window_shape.h): none when the answer has
// none or is empty; a failure for a breath of another form or beyond the bounds a mark has.
[[nodiscard]] Result<std::optional<Breath>> parse_breath(std::string_view outline);

// A rectangle of whole window pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The window pixels the breath paints: its box grown to the larger of its scales, about the
// box's centre, then by a pixel for the edges' smoothing, with page pixels `sx` and `sy` window
// pixels wide and high.
[[nodiscard]] PixelRect breath_area(const Breath& breath, double sx, double sy);

// Paints the area (its top left corner at the context's origin): the background, then the mark
// as it stands in this frame.
void draw_breath(cairo_t* cr, const Breath& breath, const PixelRect& area, double sx, double sy,
                 BreathFrame frame);

}  // namespace shell::gtk
