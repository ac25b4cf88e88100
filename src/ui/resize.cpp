/*
 * Turns a pointer position into the edge or corner it would resize, and that direction into a
 * pointer shape.
 */
#include "ui/resize.h"

namespace trelvo {

std::optional<ResizeDirection> resize_direction(Rect r, float x, float y) {
  // The comparison is strict: 4.9 points from an edge counts, exactly 5 does not.
  bool left = x - r.left < kResizeBand, right = r.right - x < kResizeBand;
  bool top = y - r.top < kResizeBand, bottom = r.bottom - y < kResizeBand;
  // Corners come before edges; otherwise a point 2 from the left and 3 from the top would give
  // West, not NorthWest.
  if (left && top) return ResizeDirection::NorthWest;
  if (left && bottom) return ResizeDirection::SouthWest;
  if (left) return ResizeDirection::West;
  if (right && top) return ResizeDirection::NorthEast;
  if (right && bottom) return ResizeDirection::SouthEast;
  if (right) return ResizeDirection::East;
  if (top) return ResizeDirection::North;
  if (bottom) return ResizeDirection::South;
  return std::nullopt;
}

ImGuiMouseCursor resize_cursor(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::North:
    case ResizeDirection::South: return ImGuiMouseCursor_ResizeNS;
    case ResizeDirection::East:
    case ResizeDirection::West: return ImGuiMouseCursor_ResizeEW;
    case ResizeDirection::NorthWest:
    case ResizeDirection::SouthEast: return ImGuiMouseCursor_ResizeNWSE;
    case ResizeDirection::NorthEast:
    case ResizeDirection::SouthWest: return ImGuiMouseCursor_ResizeNESW;
  }
  return ImGuiMouseCursor_Arrow;
}

}  // namespace trelvo
