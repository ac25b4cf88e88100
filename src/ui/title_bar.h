#pragma once
#include "ui/resize.h"
#include "ui/window_control.h"

namespace trelvo {

inline constexpr float kCaptionButtonWidth = 46, kCaptionButtonHeight = 32, kDragStripHeight = 30;

// The drag strip and the three caption buttons (minimise, maximise or restore, close), drawn
// into the current toolkit window.
void draw_title_bar(WindowControl& window, Rect window_rect, Rect caption, bool maximised, float button_w,
                    float button_h);

}  // namespace trelvo
