/*
 * Draws an on/off switch whose colours and knob position all follow one animation value kept per
 * widget id. A click flips the caller's bool first, then the value takes a step towards the new
 * state and the look is computed from it. A value still short of its target raises a shared flag
 * that take_animation_running reads and clears.
 */
#include "brand/toggle.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "brand/focus.h"

namespace trelvo {
namespace {

std::uint8_t lerp_byte(std::uint8_t off, std::uint8_t on, float t) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(off * (1 - t) + on * t), 0L, 255L));
}

Rgba lerp(Rgba off, Rgba on, float t) {
  return {lerp_byte(off.r, on.r, t), lerp_byte(off.g, on.g, t), lerp_byte(off.b, on.b, t), 255};
}

bool& animating() {
  static bool running = false;
  return running;
}

}  // namespace

float animate_bool(ImGuiID id, bool on, float seconds) {
  static std::unordered_map<ImGuiID, float> values;
  float target = on ? 1.f : 0.f;
  auto [it, fresh] = values.try_emplace(id, target);
  if (fresh) return target;
  // At 0.12 s and a 0.016 s frame the step is 0.133, so a flip takes 8 frames; a duration of zero
  // or less jumps at once.
  float step = seconds > 0 ? ImGui::GetIO().DeltaTime / seconds : 1.f;
  float& v = it->second;
  // Clamping lands exactly on the target, so the comparison below can end the animation.
  v = v < target ? std::min(target, v + step) : std::max(target, v - step);
  if (v != target) animating() = true;
  return v;
}

bool take_animation_running() { return std::exchange(animating(), false); }

ToggleLook toggle_look(float t) {
  ToggleLook look;
  look.track = lerp(PANEL_RAISED, ACCENT, t);
  look.knob = lerp(TEXT_MUTED, ON_ACCENT, t);
  look.border = t < 1 ? at_opacity(LINE, 1 - t) : Rgba{0, 0, 0, 0};
  // The knob's centre runs from 11 to 29, 11 from either end of the track.
  look.knob_x = 11 + t * (40 - 22);
  return look;
}

bool toggle_switch(const char* id, bool& value) {
  ImVec2 size(40, 22);
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(id, size);
  focus_mark(p, ImVec2(p.x + size.x, p.y + size.y), 11);
  if (clicked) value = !value;
  float t = animate_bool(ImGui::GetID(id), value, 0.12f);
  ToggleLook look = toggle_look(t);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 q(p.x + size.x, p.y + size.y);
  dl->AddRectFilled(p, q, to_imgui(look.track), 11);
  if (look.border.a > 0) dl->AddRect(p, q, to_imgui(look.border), 11);
  dl->AddCircleFilled(ImVec2(p.x + look.knob_x, p.y + size.y / 2), 8, to_imgui(look.knob), 24);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

}  // namespace trelvo
