/*
 * Turns the page's description of a breathing mark into a checked Breath, works out its opacity
 * and scale at a given time, and paints it with cairo. parse_breath enforces the bounds that the
 * arithmetic and drawing rely on. A caller then gets the pixel rectangle from breath_area, a frame
 * from breath_at, and hands both to draw_breath with the same pixel ratios. The functions keep no
 * animation state, so a frame depends only on the breath and the time passed in.
 */
#include "shell/gtk/breath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/json.h"

namespace shell::gtk {
namespace {

// What a breathing mark may be: a small box, a few dozen bars, a period of a tenth of a second
// to a minute.
constexpr double kMaxBoxPixels = 512;
// The messages in parse_breath spell out this limit and the ones below as text, so they have to
// change together.
constexpr size_t kMaxBars = 64;
// At kBreathStepMs a step, the longest period makes 60000 / 100 = 600 steps, which is also the
// most pictures the layer keeps.
constexpr double kMinPeriodMs = 100, kMaxPeriodMs = 60000;
constexpr double kMaxScale = 4;

bool number_in(const json& v, double low, double high) {
  // The type test comes first because get<double> throws on a value that is not a number.
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= low &&
         v.get<double>() <= high;
}

// A list of exactly n numbers, each within [low, high].
bool numbers_in(const json& v, size_t n, double low, double high) {
  return v.is_array() && v.size() == n &&
         std::all_of(v.begin(), v.end(), [&](const json& x) { return number_in(x, low, high); });
}

// Checks nothing itself: the list must have passed numbers_in with a length above i.
double at(const json& list, size_t i) { return list[i].get<double>(); }

// A CSS colour as the outline script gives it: red, green and blue 0 to 255, alpha 0 to 1.
Rgba colour(const json& v) { return {at(v, 0) / 255, at(v, 1) / 255, at(v, 2) / 255, at(v, 3)}; }

// The shared limit of 255 is too wide for alpha, hence the second test, which reads index 3 only
// once the length is known to be four.
bool colour_in(const json& v) { return numbers_in(v, 4, 0, 255) && at(v, 3) <= 1; }

// A rectangle with elliptical corners, the radii limited to half its sides.
void rounded_rect(cairo_t* cr, const Breath::Bar& b) {
  const double rx = std::clamp(b.rx, 0.0, b.width / 2), ry = std::clamp(b.ry, 0.0, b.height / 2);
  // A zero radius must not reach cairo_scale below, since a matrix that can't be inverted puts the
  // context into an error state.
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, b.x, b.y, b.width, b.height);
    return;
  }
  // Draws a quarter of a unit circle under a stretched matrix, which makes it elliptical. The
  // restore undoes the matrix but keeps the path, as cairo's saved state does not include it.
  auto corner = [&](double cx, double cy, double from) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, from + std::numbers::pi / 2);
    cairo_restore(cr);
  };
  // Without a new sub-path, the first arc would be joined by a line to wherever the previous bar
  // ended. The corners then run clockwise from the top right, and cairo_arc adds the straight
  // sides between them.
  cairo_new_sub_path(cr);
  corner(b.x + b.width - rx, b.y + ry, -std::numbers::pi / 2);
  corner(b.x + b.width - rx, b.y + b.height - ry, 0);
  corner(b.x + rx, b.y + b.height - ry, std::numbers::pi / 2);
  corner(b.x + rx, b.y + ry, std::numbers::pi);
  cairo_close_path(cr);
}

}  // namespace

// Solves x(u) = t by bisection and returns y(u). The result may leave 0..1 between the ends when
// y1 or y2 does.
double cubic_bezier(const double (&curve)[4], double t) {
  const double x1 = curve[0], y1 = curve[1], x2 = curve[2], y2 = curve[3];
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Each coordinate is a cubic in the curve's own parameter u: 3(1-u)²u p1 + 3(1-u)u² p2 + u³.
  auto coord = [](double p1, double p2, double u) {
    return ((1 - 3 * p2 + 3 * p1) * u + (3 * p2 - 6 * p1)) * u * u + 3 * p1 * u;
  };
  // With x1 and x2 within 0..1 the x coordinate rises with u: find where it reaches t.
  double lo = 0, hi = 1, u = t;
  // The first guess is t itself, then the interval is halved. Sixty rounds bound the loop even if
  // the tolerance is never met.
  for (int i = 0; i < 60; ++i) {
    const double x = coord(x1, x2, u);
    if (std::abs(x - t) < 1e-9) break;
    (x < t ? lo : hi) = u;
    u = (lo + hi) / 2;
  }
  return coord(y1, y2, u);
}

BreathFrame breath_at(const Breath& breath, double ms) {
  // Written as a negation so that a NaN period also gives the rest state, before the division
  // below.
  if (!(breath.period_ms > 0)) return {breath.opacity_rest, breath.scale_rest};
  const double phase = std::fmod(std::max(0.0, ms), breath.period_ms) / breath.period_ms;
  const bool rising = phase < 0.5;
  // Each half runs its own 0 to 1 through the curve, and the second is then inverted. With a 4000
  // ms period, 3000 ms is phase 0.75 and progress 0.5; a linear curve gives k = 1 - 0.5, halfway
  // back to rest.
  const double eased = cubic_bezier(breath.ease, rising ? phase * 2 : phase * 2 - 1);
  const double k = rising ? eased : 1 - eased;
  return {breath.opacity_rest + (breath.opacity_peak - breath.opacity_rest) * k,
          breath.scale_rest + (breath.scale_peak - breath.scale_rest) * k};
}

Result<std::optional<Breath>> parse_breath(std::string_view outline) {
  if (outline.empty()) return std::optional<Breath>{};
  auto doc = parse_outside_json(outline, JsonLimits{});
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("breath: not an outline");
  auto it = doc->find("breath");
  if (it == doc->end() || it->is_null()) return std::optional<Breath>{};
  const json& j = *it;
  auto bad = [](const char* what) { return fail(std::string("breath: ") + what); };
  if (!j.is_object()) return bad("not an object");
  auto member = [&](const char* key) -> const json& {
    // Static because a reference to it is returned. A missing key thus reads as null, which every
    // check below rejects.
    static const json missing;
    auto m = j.find(key);
    return m == j.end() ? missing : *m;
  };
  const json &box = member("box"), &view = member("view"), &bars = member("bars");
  if (!numbers_in(box, 4, -1e5, 1e5) || !(at(box, 2) > 0) || !(at(box, 3) > 0) ||
      at(box, 2) > kMaxBoxPixels || at(box, 3) > kMaxBoxPixels)
    return bad("the box is not [x, y, width, height] of a small mark");
  if (!numbers_in(view, 4, -1e6, 1e6) || !(at(view, 2) > 0) || !(at(view, 3) > 0))
    return bad("the view box is not [x, y, width, height]");
  if (!bars.is_array() || bars.empty() || bars.size() > kMaxBars)
    return bad("the mark is not a list of up to 64 rectangles");
  if (!colour_in(member("fill")) || !colour_in(member("background")))
    return bad("a colour is not [red, green, blue, alpha]");
  if (!number_in(member("periodMs"), kMinPeriodMs, kMaxPeriodMs))
    return bad("the period is not 100 ms to 60 s");
  if (!numbers_in(member("opacity"), 2, 0, 1)) return bad("the opacities are not two of 0 to 1");
  // The lower bound keeps both ends above zero, as cairo_scale cannot take a zero scale.
  if (!numbers_in(member("scale"), 2, 1e-3, kMaxScale))
    return bad("the scales are not two of 0 to 4");
  const json& ease = member("ease");
  // x1 and x2 have to stay within 0 to 1 because the bisection in cubic_bezier needs x to rise
  // with u; y1 and y2 may overshoot.
  if (!numbers_in(ease, 4, -10, 10) || !number_in(ease[0], 0, 1) || !number_in(ease[2], 0, 1))
    return bad("the easing is not a cubic Bézier curve [x1, y1, x2, y2]");
  Breath b;
  b.x = at(box, 0);
  b.y = at(box, 1);
  b.width = at(box, 2);
  b.height = at(box, 3);
  b.view_x = at(view, 0);
  b.view_y = at(view, 1);
  b.view_width = at(view, 2);
  b.view_height = at(view, 3);
  for (const json& bar : bars) {
    // Negative sizes are refused here because rounded_rect clamps the radii to 0 up to half a
    // side, and std::clamp requires its limits in that order.
    if (!numbers_in(bar, 6, -1e6, 1e6) || at(bar, 2) < 0 || at(bar, 3) < 0 || at(bar, 4) < 0 ||
        at(bar, 5) < 0)
      return bad("a rectangle is not [x, y, width, height, rx, ry]");
    b.bars.push_back({at(bar, 0), at(bar, 1), at(bar, 2), at(bar, 3), at(bar, 4), at(bar, 5)});
  }
  b.fill = colour(member("fill"));
  b.background = colour(member("background"));
  b.period_ms = member("periodMs").get<double>();
  b.opacity_rest = at(member("opacity"), 0);
  b.opacity_peak = at(member("opacity"), 1);
  b.scale_rest = at(member("scale"), 0);
  b.scale_peak = at(member("scale"), 1);
  for (size_t i = 0; i < 4; ++i) b.ease[i] = at(ease, i);
  return std::optional<Breath>(std::move(b));
}

// With x 10, width 20, a larger scale of 1.5 and sx 2, the centre is 40 and the half width 10 *
// 1.5 * 2 + 1 = 31, so the area spans 9 to 71, 62 pixels wide.
PixelRect breath_area(const Breath& breath, double sx, double sy) {
  const double grow = std::max(breath.scale_rest, breath.scale_peak);
  const double cx = (breath.x + breath.width / 2) * sx, cy = (breath.y + breath.height / 2) * sy;
  const double hw = breath.width / 2 * grow * sx + 1, hh = breath.height / 2 * grow * sy + 1;
  // Rounds outwards on both sides, so a partly covered pixel belongs to the area.
  const int x0 = int(std::floor(cx - hw)), y0 = int(std::floor(cy - hh));
  return {x0, y0, int(std::ceil(cx + hw)) - x0, int(std::ceil(cy + hh)) - y0};
}

void draw_breath(cairo_t* cr, const Breath& breath, const PixelRect& area, double sx, double sy,
                 BreathFrame frame) {
  cairo_save(cr);
  // SOURCE replaces what was there, alpha included, so the previous frame cannot show through a
  // translucent background.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  const Rgba& bg = breath.background;
  cairo_set_source_rgba(cr, bg.r, bg.g, bg.b, bg.a);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // Window pixels, scaled about the box's centre.
  cairo_translate(cr, -area.x, -area.y);
  const double cx = (breath.x + breath.width / 2) * sx, cy = (breath.y + breath.height / 2) * sy;
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, frame.scale, frame.scale);
  cairo_translate(cr, -cx, -cy);
  // The view box fitted into the box, centred.
  const double w = breath.width * sx, h = breath.height * sy;
  // The smaller ratio keeps the proportions: a 10 by 10 view in a 40 by 20 box gets 2, is drawn 20
  // wide and starts 10 in from the left.
  const double fit = std::min(w / breath.view_width, h / breath.view_height);
  cairo_translate(cr, breath.x * sx + (w - breath.view_width * fit) / 2,
                  breath.y * sy + (h - breath.view_height * fit) / 2);
  cairo_scale(cr, fit, fit);
  cairo_translate(cr, -breath.view_x, -breath.view_y);
  // The mark's opacity is the whole group's, as a page's opacity is its element's.
  cairo_push_group(cr);
  const Rgba& f = breath.fill;
  cairo_set_source_rgba(cr, f.r, f.g, f.b, f.a);
  for (const Breath::Bar& bar : breath.bars) rounded_rect(cr, bar);
  // The bars form one path filled once, so under cairo's default fill rule overlapping bars do not
  // darken a translucent colour.
  cairo_fill(cr);
  cairo_pop_group_to_source(cr);
  // An overshooting easing can carry the opacity past its ends, hence the clamp.
  cairo_paint_with_alpha(cr, std::clamp(frame.opacity, 0.0, 1.0));
  cairo_restore(cr);
}

}  // namespace shell::gtk
