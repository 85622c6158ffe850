#include "shell/gtk/window_shape.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace shell::gtk {
namespace {

bool covers(const std::vector<ShapeRect>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(), [&](const ShapeRect& r) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  });
}

TEST(WindowShape, PixelsInsideTheRoundedBoxesOnly) {
  // The overlay's idle pill: a 28 px circle 8 px from the left of a 44 × 56 window; a radius far
  // beyond half the side (a "rounded-full" box) is a circle too. Beside it a 66 × 28 capsule.
  const std::vector<RoundedBox> boxes{{8, 14, 28, 28, 3.3e7}, {42, 14, 66, 28, 14}};
  const auto rects = shape_rects(boxes);
  struct Case {
    int x, y;
    bool inside;
  } cases[] = {
      {22, 28, true}, {8, 28, true},   {35, 28, true},   {36, 28, false}, {7, 28, false},
      {21, 14, true}, {21, 13, false}, {21, 41, true},   {21, 42, false}, {8, 14, false},
      {9, 15, false}, {35, 41, false}, {12, 18, true},   {0, 0, false},   {39, 28, false},
      {42, 28, true}, {107, 28, true}, {108, 28, false}, {44, 15, false}, {75, 14, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(covers(rects, c.x, c.y), c.inside) << "(" << c.x << "," << c.y << ")";
  // The straight middle of a box is one rectangle, not a row each.
  EXPECT_LT(rects.size(), 60u);
  // A square box covers every pixel of its rectangle.
  EXPECT_EQ(shape_rects({{0, 0, 10, 5, 0}}), (std::vector<ShapeRect>{{0, 0, 10, 5}}));
}

TEST(WindowShape, OutlineReadFromThePage) {
  // A page zoomed out to half: its viewport is half the window's pixels.
  auto boxes = parse_shape(R"({"width":240,"height":370,"parts":[[0,0,240,370,11]]})", 480, 740);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_DOUBLE_EQ((*boxes)[0].width, 480);
  EXPECT_DOUBLE_EQ((*boxes)[0].height, 740);
  EXPECT_DOUBLE_EQ((*boxes)[0].radius, 22);
  // No marked box: no shape.
  auto none = parse_shape("", 44, 56);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* bad : {"{", "[]", R"({"width":0,"height":56,"parts":[]})",
                          R"({"width":44,"height":56,"parts":[[1,2,3]]})",
                          R"({"width":44,"height":56,"parts":[[1,2,3,4,"5"]]})"})
    EXPECT_FALSE(parse_shape(bad, 44, 56)) << bad;
}

}  // namespace
}  // namespace shell::gtk
