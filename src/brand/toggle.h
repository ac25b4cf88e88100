#pragma once
// The toggle switch for on/off settings, and the animated values it moves with.
#include "brand/palette.h"

using ImGuiID = unsigned int;

namespace trelvo {

// A value per widget id that moves linearly towards 1 (on) or 0 (off) over `seconds`, driven
// by the toolkit's frame time step. The first call for an id starts at its target.
float animate_bool(ImGuiID id, bool on, float seconds);
// Whether a value moved this frame without reaching its target (the frame then repaints soon);
// clears the mark.
bool take_animation_running();

struct ToggleLook {
  Rgba track, knob, border;  // border alpha 0 when no border is drawn
  float knob_x;              // offset of the knob's centre from the switch's left edge
};
// How the 40 × 22 switch looks at animation value t (0 off, 1 on).
ToggleLook toggle_look(float t);

// Draws the switch, flips `value` when clicked, and returns whether it changed this frame.
bool toggle_switch(const char* id, bool& value);

}  // namespace trelvo
