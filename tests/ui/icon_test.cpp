#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "icon_art/icon.h"

namespace trelvo {
namespace {

using Px = std::array<int, 4>;

Px at(const std::vector<std::uint8_t>& img, std::uint32_t size, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img[(static_cast<std::size_t>(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

struct Case {
  const char* what;
  std::uint32_t size;
  std::uint8_t state;
  bool tile;
  std::uint32_t x, y;
  Px want;
};

TEST(RenderAppIcon, ReferencePoints) {
  const Case cases[] = {
      {"ON centre dot", 64, IconOn, false, 32, 32, {0xea, 0xf6, 0xff, 255}},
      {"problem centre dot", 64, IconProblem, true, 32, 32, {0xff, 0x5c, 0x6c, 255}},
      {"off centre dot", 128, IconOff, false, 64, 64, {0x5b, 0x64, 0x72, 255}},
      {"connecting: no dot, nothing in the middle", 64, IconConnecting, false, 32, 32, {0, 0, 0, 0}},
      {"connecting centre ring", 64, IconConnecting, false, 39, 32, {0x3f, 0xa9, 0xff, 255}},
      {"off ring on the left", 64, IconOff, false, 14, 32, {0x5b, 0x64, 0x72, 255}},
      {"connecting ring", 64, IconConnecting, true, 14, 32, {0x3f, 0xa9, 0xff, 255}},
      {"round end at (45, 20)", 64, IconOff, false, 45, 20, {0x5b, 0x64, 0x72, 255}},
      {"round end at (45, 44)", 64, IconOff, false, 45, 43, {0x5b, 0x64, 0x72, 255}},
      {"the opening to the right", 64, IconOff, false, 50, 32, {0, 0, 0, 0}},
      {"corner beyond the rounding", 128, IconOn, true, 0, 0, {0, 0, 0, 0}},
      {"ON rim, outermost unit", 64, IconOn, true, 32, 0, {0x1a, 0x27, 0x40, 255}},
      {"off rim", 64, IconOff, true, 0, 32, {0x26, 0x2a, 0x31, 255}},
      {"no tile: outside the mark is clear", 64, IconOn, false, 32, 2, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto img = render_app_icon(c.size, c.state, c.tile);
    ASSERT_EQ(img.size(), std::size_t{c.size} * c.size * 4);
    EXPECT_EQ(at(img, c.size, c.x, c.y), c.want) << c.what;
  }
}

TEST(RenderAppIcon, GradientsFollowTheirStops) {
  // ON ring near (14, 32): gradient C at u ≈ 0.31, between #9befff and #3fa9ff.
  auto on = render_app_icon(64, IconOn, false);
  Px ring = at(on, 64, 14, 32);
  EXPECT_EQ(ring[3], 255);
  EXPECT_NEAR(ring[0], 0x9b + (0x3f - 0x9b) * 0.685, 4);
  EXPECT_NEAR(ring[1], 0xef + (0xa9 - 0xef) * 0.685, 4);
  EXPECT_EQ(ring[2], 0xff);
  // Tile fill near the centre is close to gradient A's first stop #123f86 (connecting, no dot).
  auto tile = render_app_icon(64, IconConnecting, true);
  Px fill = at(tile, 64, 32, 33);
  EXPECT_NEAR(fill[0], 0x12, 2);
  EXPECT_NEAR(fill[1], 0x3f, 3);
  EXPECT_NEAR(fill[2], 0x86, 5);
  // Off tile: gradient B, darker towards the rim.
  auto off = render_app_icon(64, IconOff, true);
  EXPECT_GT(at(off, 64, 32, 40)[0], at(off, 64, 8, 56)[0]);
}

TEST(RenderAppIcon, SmallSizesDrawThickerStrokes) {
  // 22.5 units from the centre lies inside the small ring (half-width 5) but outside the large
  // one (3.5): at 32 pixels a partly covered pixel keeps the unblended ring colour.
  auto small = render_app_icon(32, IconOff, false);
  Px edge = at(small, 32, 4, 16);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_EQ((Px{edge[0], edge[1], edge[2], 0}), (Px{0x5b, 0x64, 0x72, 0}));
  auto large = render_app_icon(64, IconOff, false);
  EXPECT_EQ(at(large, 64, 9, 32)[3], 0);
  // The dot: radius 8 when small (7.5 units from the centre is inside), 6 otherwise.
  EXPECT_EQ(at(render_app_icon(32, IconOn, false), 32, 19, 16)[3], 255);
  EXPECT_EQ(at(render_app_icon(33, IconOn, false), 33, 20, 16)[3] < 255, true);
}

TEST(RenderAppIcon, SizeZeroIsEmptyAndSizesMatch) {
  EXPECT_TRUE(render_app_icon(0, IconOn, true).empty());
  for (std::uint32_t s : {32u, 128u, 144u}) EXPECT_EQ(render_app_icon(s, IconOn, true).size(), s * s * 4);
}

}  // namespace
}  // namespace trelvo
