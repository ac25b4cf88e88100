#pragma once
// The keyboard focus mark of the window's own widgets.
#include <imgui.h>

namespace trelvo {

// After an item: while it holds keyboard focus that the pointer has not taken over, a 1-pt
// ring in the accent colour `outset` pt outside [a, b] (inside when negative), its corners
// `rounding` + `outset`.
void focus_mark(ImVec2 a, ImVec2 b, float rounding, float outset = 3);

}  // namespace trelvo
