#pragma once
// The window's outer 5-point band turns into resize handles.
#include <imgui.h>

#include <optional>

#include "ui/window_control.h"

namespace trelvo {

struct Rect {
  float left, top, right, bottom;
};

inline constexpr float kResizeBand = 5;

// The resize direction for a pointer near the window's edges, none inside the band.
std::optional<ResizeDirection> resize_direction(Rect window, float x, float y);
// The toolkit's pointer shape for that edge or corner.
ImGuiMouseCursor resize_cursor(ResizeDirection direction);

}  // namespace trelvo
