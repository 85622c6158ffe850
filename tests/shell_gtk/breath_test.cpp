#include "shell/gtk/breath.h"

#include <gtest/gtest.h>

#include <string>

namespace shell::gtk {
namespace {

// The overlay's idle mark as the outline script reports it: a 14 px box holding the product
// mark's five bars, white on the idle pill's colour.
std::string outline(const std::string& breath_members) {
  return R"({"width":44,"height":56,"parts":[[8,14,28,28,14]],"breath":{)" + breath_members + "}}";
}
const std::string kIdle =
    R"("periodMs":2600,"opacity":[0.78,1],"scale":[1,1.08],"ease":[0.42,0,0.58,1],)"
    R"("box":[15,21,14,14],"view":[127,127,770,770],)"
    R"("bars":[[147,407,90,210,45,45],[307,297,90,430,45,45],[467,217,90,590,45,45],)"
    R"([627,297,90,430,45,45],[787,407,90,210,45,45]],)"
    R"("fill":[255,255,255,1],"background":[15,16,22,0.95])";

Breath idle() {
  auto b = parse_breath(outline(kIdle));
  EXPECT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(b.has_value() && b->has_value());
  return b.has_value() && *b ? **b : Breath{};
}

TEST(Breath, EasedUpAndBackOverThePeriod) {
  const Breath b = idle();
  struct Case {
    double ms, opacity, scale;
  } cases[] = {
      {0, 0.78, 1},
      {1300, 1, 1.08},
      {2600, 0.78, 1},
      {650, 0.89, 1.04},
      {1950, 0.89, 1.04},
      {3900, 1, 1.08},
      {-500, 0.78, 1},
      {325, 0.78 + 0.22 * 0.1291, 1 + 0.08 * 0.1291},
      {2275, 0.78 + 0.22 * 0.1291, 1 + 0.08 * 0.1291},
  };
  for (const Case& c : cases) {
    const BreathFrame f = breath_at(b, c.ms);
    EXPECT_NEAR(f.opacity, c.opacity, 5e-4) << c.ms << " ms";
    EXPECT_NEAR(f.scale, c.scale, 5e-4) << c.ms << " ms";
  }
}

TEST(Breath, CubicBezierAsCssDrawsIt) {
  struct Case {
    double curve[4];
    double t, y;
  } cases[] = {
      {{0.42, 0, 0.58, 1}, 0.25, 0.1291},  // ease-in-out
      {{0.42, 0, 0.58, 1}, 0.5, 0.5},
      {{0.42, 0, 0.58, 1}, 0.75, 0.8709},
      {{0.25, 0.1, 0.25, 1}, 0.5, 0.8024},  // ease
      {{0, 0, 1, 1}, 0.3, 0.3},             // linear
      {{0.42, 0, 0.58, 1}, -1, 0},
      {{0.42, 0, 0.58, 1}, 2, 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(cubic_bezier(c.curve, c.t), c.y, 5e-4) << c.t;
}

TEST(Breath, ReadFromTheOutline) {
  const Breath b = idle();
  EXPECT_EQ(b.x, 15);
  EXPECT_EQ(b.width, 14);
  EXPECT_EQ(b.view_width, 770);
  ASSERT_EQ(b.bars.size(), 5u);
  EXPECT_EQ(b.bars[2], (Breath::Bar{467, 217, 90, 590, 45, 45}));
  EXPECT_EQ(b.fill, (Rgba{1, 1, 1, 1}));
  EXPECT_EQ(b.background, (Rgba{15.0 / 255, 16.0 / 255, 22.0 / 255, 0.95}));
  EXPECT_EQ(b.period_ms, 2600);
  EXPECT_EQ(b.scale_peak, 1.08);

  // No breath: nothing to draw.
  for (const char* none : {"", R"({"width":44,"height":56,"parts":[]})",
                           R"({"width":44,"height":56,"parts":[],"breath":null})"}) {
    auto r = parse_breath(none);
    ASSERT_TRUE(r.has_value()) << none << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << none;
  }
}

TEST(Breath, RefusesWhatIsNoSmallMark) {
  auto with = [](std::string from, const std::string& to) {
    std::string members = kIdle;
    members.replace(members.find(from), from.size(), to);
    return outline(members);
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"breath\":"},
      {"not an object", R"({"breath":[1,2]})"},
      {"a box too large", with("[15,21,14,14]", "[0,0,4000,14]")},
      {"an empty box", with("[15,21,14,14]", "[15,21,0,14]")},
      {"a box of three", with("[15,21,14,14]", "[15,21,14]")},
      {"an empty view box", with("[127,127,770,770]", "[0,0,770,0]")},
      {"no bars", with(R"("bars":[[147)", R"("bars":[],"x":[[147)")},
      {"a bar of five numbers", with("[147,407,90,210,45,45]", "[147,407,90,210,45]")},
      {"a negative width", with("[147,407,90,210,45,45]", "[147,407,-90,210,45,45]")},
      {"a colour beyond 255", with("[255,255,255,1]", "[256,255,255,1]")},
      {"an alpha beyond 1", with("[15,16,22,0.95]", "[15,16,22,2]")},
      {"a colour of words", with("[255,255,255,1]", R"("white")")},
      {"a period too short", with("2600", "10")},
      {"an opacity beyond 1", with("[0.78,1]", "[0.78,1.5]")},
      {"a scale of 0", with("[1,1.08]", "[0,1.08]")},
      {"an easing whose x leaves 0..1", with("[0.42,0,0.58,1]", "[1.42,0,0.58,1]")},
      {"a missing period", with(R"("periodMs":2600,)", "")},
  };
  for (const Case& c : cases) {
    auto r = parse_breath(c.text);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  // More than 64 bars.
  std::string many = R"("bars":[)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "[0,0,1,1,0,0]";
  EXPECT_FALSE(parse_breath(with(R"("bars":[)", many + "],\"y\":[")).has_value());
}

TEST(Breath, AreaCoversThePeakScaleInWindowPixels) {
  const Breath b = idle();
  // Centre (22, 28); half a side 7 × 1.08 + 1 for the smoothed edges.
  EXPECT_EQ(breath_area(b, 1, 1), (PixelRect{13, 19, 18, 18}));
  // A page shown at twice its size.
  EXPECT_EQ(breath_area(b, 2, 2), (PixelRect{27, 39, 34, 34}));
}

// The pixel (x, y) of an ARGB surface, premultiplied, each part 0 to 255.
struct Pixel {
  int a, r, g, b;
};
Pixel pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  const uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
  return {int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
}

TEST(Breath, DrawsTheMarkOverItsBackground) {
  // One square bar, 10 px wide at rest, in the middle of a 20 px box whose centre is (20, 20).
  auto parsed = parse_breath(
      outline(R"("periodMs":2600,"opacity":[0.78,1],"scale":[1,1.08],"ease":[0.42,0,0.58,1],)"
              R"("box":[10,10,20,20],"view":[0,0,10,10],"bars":[[2.5,2.5,5,5,0,0]],)"
              R"("fill":[255,255,255,1],"background":[15,16,22,0.95])"));
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  const Breath& b = **parsed;
  const PixelRect area = breath_area(b, 1, 1);
  ASSERT_EQ(area, (PixelRect{8, 8, 24, 24}));
  auto draw = [&](double ms) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
    cairo_t* cr = cairo_create(s);
    draw_breath(cr, b, area, 1, 1, breath_at(b, ms));
    cairo_destroy(cr);
    return s;
  };
  cairo_surface_t* rest = draw(0);
  cairo_surface_t* peak = draw(1300);
  // The corner shows the colour behind alone, with its alpha.
  const Pixel corner = pixel(rest, 0, 0);
  EXPECT_NEAR(corner.a, 242, 1);
  EXPECT_NEAR(corner.r, 14, 1);
  EXPECT_NEAR(corner.b, 21, 1);
  // The middle: white at 0.78 over it at rest, white at the peak.
  const Pixel middle = pixel(rest, 12, 12);
  EXPECT_NEAR(middle.r, 202, 1);
  EXPECT_NEAR(middle.a, 252, 1);
  EXPECT_NEAR(pixel(peak, 12, 12).r, 255, 1);
  // Scaled about the centre: the bar's left edge moves from x 15 to 14.6 (6.6 here), so the
  // column before it is 0.4 covered at the peak and not at rest.
  EXPECT_NEAR(pixel(rest, 6, 12).r, 14, 1);
  EXPECT_NEAR(pixel(peak, 6, 12).r, 14 + 0.4 * (255 - 14), 3);
  EXPECT_NEAR(pixel(peak, 5, 12).r, 14, 1);
  cairo_surface_destroy(rest);
  cairo_surface_destroy(peak);
}

}  // namespace
}  // namespace shell::gtk
