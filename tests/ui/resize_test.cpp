#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trelvo
