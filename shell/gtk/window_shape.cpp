/*
 * Carries the outline of a page from its web view to whole pixels. The script reads the marked
 * boxes and posts them as JSON when the text differs from the last one sent; parse_shape checks
 * that text and scales the boxes to the window, and shape_rects turns such boxes into rectangles.
 * The two functions share no state, and fractions are kept until shape_rects rounds them.
 */
#include "shell/gtk/window_shape.h"

#include <algorithm>
#include <cmath>

#include "shell/json.h"

namespace shell::gtk {

// The zoom of a box (the page's root may be zoomed) is its drawn width over its layout width;
// the computed corner radius is in layout pixels.
//
// The breathing mark (breath.h): the element's box, the SVG's view box and rectangles, its fill
// and the first colour behind it that is not transparent, as [red, green, blue, alpha]; none
// when the value is not JSON or the SVG holds anything but rectangles.
const char* const kShapeScript = R"JS((() => {
  const rgba = (css) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(css);
    const v = m ? m[1].split(/[\s,/]+/).filter(Boolean).map(Number) : [];
    return v.length === 3 || v.length === 4 ? [v[0], v[1], v[2], v.length === 4 ? v[3] : 1] : null;
  };
  const breath = () => {
    const e = document.querySelector("[data-native-breath]");
    const svg = e && e.querySelector("svg");
    if (!svg || !svg.viewBox.baseVal) return null;
    let spec;
    try {
      spec = JSON.parse(e.getAttribute("data-native-breath"));
    } catch {
      return null;
    }
    const shapes = Array.from(svg.children);
    if (!shapes.length || shapes.some((c) => c.localName !== "rect")) return null;
    let behind = null;
    for (let p = e.parentElement; p && !behind; p = p.parentElement) {
      const c = rgba(getComputedStyle(p).backgroundColor);
      if (c && c[3] > 0) behind = c;
    }
    const fill = rgba(getComputedStyle(svg).color);
    if (!fill) return null;
    const r = e.getBoundingClientRect();
    const v = svg.viewBox.baseVal;
    const n = (a) => a.baseVal.value;
    return Object.assign({}, spec, {
      box: [r.left, r.top, r.width, r.height],
      view: [v.x, v.y, v.width, v.height],
      // A corner radius given one way only is the same the other way, as SVG draws it.
      bars: shapes.map((c) => {
        const rx = n(c.rx), ry = n(c.ry);
        return [n(c.x), n(c.y), n(c.width), n(c.height), rx || ry, ry || rx];
      }),
      fill,
      background: behind || [0, 0, 0, 0],
    });
  };
  const read = () => {
    const marked = document.querySelectorAll("[data-window-shape]");
    const mark = breath();
    if (!marked.length && !mark) return "";
    const parts = Array.from(marked, (e) => {
      const r = e.getBoundingClientRect();
      const zoom = e.offsetWidth ? r.width / e.offsetWidth : 1;
      const radius = parseFloat(getComputedStyle(e).borderTopLeftRadius) || 0;
      return [r.left, r.top, r.width, r.height, radius * zoom];
    });
    return JSON.stringify({ width: innerWidth, height: innerHeight, parts, breath: mark });
  };
  let last = null;
  const send = () => {
    const outline = read();
    if (outline === last) return;
    last = outline;
    window.webkit.messageHandlers.talvoWindowShape.postMessage(outline);
  };
  let soon = 0;
  let settled = 0;
  const changed = () => {
    clearTimeout(soon);
    clearTimeout(settled);
    soon = setTimeout(send, 16);
    settled = setTimeout(send, 400);
  };
  new MutationObserver(changed).observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["data-window-shape", "data-native-breath", "class"],
  });
  addEventListener("resize", changed);
  changed();
})())JS";

Result<std::vector<RoundedBox>> parse_shape(std::string_view text, int window_width,
                                            int window_height) {
  // Answered before the parser, because empty text is not JSON.
  if (text.empty()) return std::vector<RoundedBox>{};
  auto doc = parse_outside_json(text, JsonLimits{});
  if (!doc) return fail(doc.error());
  const json& j = *doc;
  if (!j.is_object() || !j.contains("width") || !j["width"].is_number() || !j.contains("height") ||
      !j["height"].is_number() || !j.contains("parts") || !j["parts"].is_array())
    return fail("window shape: not an outline");
  const double vw = j["width"].get<double>(), vh = j["height"].get<double>();
  // Both divisors are checked before the scales are worked out; the negated form would refuse a
  // NaN as well.
  if (!(vw > 0) || !(vh > 0)) return fail("window shape: empty viewport");
  // A viewport 400 wide in a window 800 wide gives sx = 2. The axes are scaled apart, so the two
  // factors may differ.
  const double sx = window_width / vw, sy = window_height / vh;
  std::vector<RoundedBox> out;
  for (const json& p : j["parts"]) {
    // One malformed part fails the whole outline instead of leaving a hole in the window's shape.
    if (!p.is_array() || p.size() != 5 ||
        !std::all_of(p.begin(), p.end(), [](const json& v) { return v.is_number(); }))
      return fail("window shape: a part is not [x, y, width, height, radius]");
    // The radius takes the smaller scale, so a corner stays circular: with sx = 2 and sy = 1.5, a
    // radius of 10 becomes 15.
    out.push_back({p[0].get<double>() * sx, p[1].get<double>() * sy, p[2].get<double>() * sx,
                   p[3].get<double>() * sy, p[4].get<double>() * std::min(sx, sy)});
  }
  return out;
}

// Works through each box row by row from the top. Boxes are handled independently, so overlapping
// ones give overlapping rectangles, and nothing is clipped to the window.
std::vector<ShapeRect> shape_rects(const std::vector<RoundedBox>& boxes) {
  std::vector<ShapeRect> out;
  for (const RoundedBox& b : boxes) {
    if (!(b.width > 0) || !(b.height > 0)) continue;
    // The clamp keeps the corners from crossing: a 100 x 20 box with radius 50 gets 10. Its upper
    // bound is positive because empty boxes were skipped above.
    const double r = std::clamp(b.radius, 0.0, std::min(b.width, b.height) / 2);
    const double left = b.x, right = b.x + b.width, top = b.y, bottom = b.y + b.height;
    // The columns whose centres lie within [from, to).
    auto span = [&](int row, double from, double to) {
      // Column x has its centre at x + 0.5, so ceil(from - 0.5) is the first one inside. From 2.3
      // to 5.5 gives columns 2 to 4; the centre of column 5 lies on the open end.
      const int x0 = int(std::ceil(from - 0.5)), x1 = int(std::ceil(to - 0.5));
      if (x1 > x0) out.push_back({x0, row, x1 - x0, 1});
    };
    const int y0 = int(std::ceil(top - 0.5)), y1 = int(std::ceil(bottom - 0.5));
    // The rows whose centres lie between the corner arcs. A box 10 high at y = 0 with radius 3 has
    // corner rows 0 to 2 and 7 to 9, and rows 3 to 6 become one rectangle.
    const int straight0 = int(std::ceil(top + r - 0.5)),
              straight1 = int(std::ceil(bottom - r - 0.5));
    for (int row = y0; row < y1; ++row) {
      if (row >= straight0 && row < straight1) {
        const int x0 = int(std::ceil(left - 0.5)), x1 = int(std::ceil(right - 0.5));
        if (x1 > x0) out.push_back({x0, row, x1 - x0, straight1 - row});
        // The loop's own increment then moves on to straight1, the first row of the lower corners.
        row = straight1 - 1;
        continue;
      }
      const double cy = row + 0.5;
      const double dy = cy < top + r ? top + r - cy : cy - (bottom - r);
      // dy is the row centre's distance from the corner's centre line, and the inset is how far
      // the arc has drawn in there. In row 0 of a 10 x 10 box with radius 3, dy is 2.5 and the
      // inset about 1.34, which leaves columns 1 to 8. The max keeps a rounding error from giving
      // sqrt a negative number.
      const double inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
      span(row, left + inset, right - inset);
    }
  }
  return out;
}

}  // namespace shell::gtk
