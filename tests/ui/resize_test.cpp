#include <gtest/gtest.h>

#include "ui/cursors.h"
#include "ui/pages.h"
#include "ui/resize.h"

namespace trelvo {
namespace {

TEST(ResizeZones, EightDirectionsAndTheInside) {
  const Rect r{0, 0, 1280, 720};
  struct Case {
    float x, y;
    std::optional<ResizeDirection> want;
  } cases[] = {
      {4, 716, ResizeDirection::SouthWest},  // 4 from the left and from the bottom
      {1, 1, ResizeDirection::NorthWest},
      {2, 300, ResizeDirection::West},
      {1278, 2, ResizeDirection::NorthEast},
      {1276, 716, ResizeDirection::SouthEast},
      {1279, 300, ResizeDirection::East},
      {600, 0, ResizeDirection::North},
      {600, 719, ResizeDirection::South},
      {5, 300, std::nullopt},     // exactly 5 from the left edge
      {600, 715, std::nullopt},   // exactly 5 from the bottom
      {640, 360, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resize_direction(r, c.x, c.y), c.want) << c.x << "," << c.y;
  // The window rectangle need not start at the origin.
  EXPECT_EQ(resize_direction(Rect{100, 50, 500, 400}, 103, 52), ResizeDirection::NorthWest);
}

TEST(ResizeZones, EachZoneHasItsCursorAndTheCornersAreDiagonal) {
  const std::pair<ResizeDirection, ImGuiMouseCursor> cases[] = {
      {ResizeDirection::North, ImGuiMouseCursor_ResizeNS},       {ResizeDirection::South, ImGuiMouseCursor_ResizeNS},
      {ResizeDirection::East, ImGuiMouseCursor_ResizeEW},        {ResizeDirection::West, ImGuiMouseCursor_ResizeEW},
      {ResizeDirection::NorthWest, ImGuiMouseCursor_ResizeNWSE}, {ResizeDirection::SouthEast, ImGuiMouseCursor_ResizeNWSE},
      {ResizeDirection::NorthEast, ImGuiMouseCursor_ResizeNESW}, {ResizeDirection::SouthWest, ImGuiMouseCursor_ResizeNESW},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(resize_cursor(dir), want) << static_cast<int>(dir);

  // The two drawn arrows: opaque along their own diagonal, clear in the other's corners.
  constexpr int n = kDiagonalCursorSize, last = n - 1;
  auto alpha = [](const std::vector<std::uint8_t>& px, int x, int y) { return px[(y * n + x) * 4 + 3]; };
  auto white = [](const std::vector<std::uint8_t>& px, int x, int y) { return px[(y * n + x) * 4] == 255; };
  for (bool falling : {true, false}) {
    std::vector<std::uint8_t> px = diagonal_cursor_image(falling);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(n * n * 4));
    auto flip = [&](int y) { return falling ? y : last - y; };
    EXPECT_TRUE(white(px, n / 2, n / 2)) << "the hot spot";
    EXPECT_EQ(alpha(px, n / 2, n / 2), 255);
    for (int d : {3, last - 3}) EXPECT_TRUE(white(px, d, flip(d))) << falling << " along at " << d;
    EXPECT_EQ(alpha(px, last, flip(0)), 0) << falling;
    EXPECT_EQ(alpha(px, 0, flip(last)), 0) << falling;
    // A black rim around the white arrow, so it shows on light and dark alike.
    EXPECT_EQ(alpha(px, n / 2 + 1, flip(n / 2 - 1)), 255);
    EXPECT_FALSE(white(px, n / 2 + 1, flip(n / 2 - 1)));
  }
}

// The toast keeps clear of the lower cards' bottom border: below it when there is room, else
// inside the cards; without cards it sits 24 pt above the window's edge.
TEST(ToastPlace, ClearOfTheLowerCardsBottomBorder) {
  struct Case {
    float window, cards_bottom_or_0, want;
  } cases[] = {
      {720, 0, 696},    // no cards (signed out, another page)
      {720, 693, 681},  // the 720-pt window: the border would run 3 pt above the box's bottom edge
      {714, 690, 678},  // the border exactly on the box's bottom edge
      {780, 723, 711},  // the border across the middle of the box
      {900, 783, 876},  // a tall window: the box fits under the cards
  };
  for (const Case& c : cases) {
    std::optional<float> cards;
    if (c.cards_bottom_or_0 > 0) cards = c.cards_bottom_or_0;
    EXPECT_FLOAT_EQ(toast_bottom(c.window, 36, cards), c.want) << c.window;
  }
}

}  // namespace
}  // namespace trelvo
