#pragma once
// The round ON/OFF button of the game card.
#include <imgui.h>

#include <vector>

#include "brand/palette.h"
#include "ui/home/home_state.h"

namespace trelvo {

inline constexpr float power_hit_radius = 75;

struct GlowDisc {
  float radius;
  Rgba colour;
};
// The ten discs of the breathing glow, outermost first, at time t and press scale s.
std::vector<GlowDisc> power_glow(double t, float s);

struct GlowRing {
  float radius;
  ImU32 colour;  // the toolkit's straight-alpha colour
};
// The same glow as one blend per pixel: rings from the outside in, the colour between two rings
// going from one to the next; inside each disc, the colour of the discs over it blended together.
// Each disc keeps its one-pixel edge from the colour outside it to the colour inside.
std::vector<GlowRing> glow_rings(const std::vector<GlowDisc>& discs);

enum class PowerAction { None, TurnOn, Disconnect };
// What a click does in state `s`; `connect_pending` while the connect job runs.
PowerAction power_click_action(HomeState s, bool connect_pending);
// A click counts inside the circle, or anywhere on the area while the button has keyboard focus.
bool power_click_counts(ImVec2 centre, ImVec2 pointer, bool focused);

// Draws the button at `centre` and returns the action of a click this frame.
PowerAction draw_power_button(ImDrawList* dl, ImVec2 centre, HomeState s, bool connect_pending);

}  // namespace trelvo
