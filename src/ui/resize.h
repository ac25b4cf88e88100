#pragma once
// The window's outer 5-point band turns into resize handles.
#include <optional>

#include "ui/window_control.h"

namespace trelvo {

struct Rect {
  float left, top, right, bottom;
};

inline constexpr float kResizeBand = 5;

// The resize direction for a pointer near the window's edges, none inside the band.
std::optional<ResizeDirection> resize_direction(Rect window, float x, float y);

}  // namespace trelvo
