/*
 * Paints the round button for the current state and turns a click on it into an action. An
 * invisible square item takes ImGui's input, and a press shrinks the drawing slightly through a
 * value kept in ImGui's storage between frames. While the state is On, the glow goes from
 * power_glow's discs through glow_rings to the single mesh of paint_glow, under everything else. A
 * click must pass power_click_counts before power_click_action maps the state to an action.
 */
#include "ui/home/power_button.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "brand/focus.h"

#include "ui/home/paint.h"
#include "ui/widgets.h"

namespace trelvo {

std::vector<GlowDisc> power_glow(double t, float s) {
  // q swings from 0 to 1 and back every 6 s. At t = 0 and s = 1 the radii run from 84 for the
  // outermost disc to 71.4 for the innermost; at t = 3 the outermost reaches 110.
  double q = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 6);
  std::vector<GlowDisc> out;
  for (int k = 0; k < 10; ++k) {
    double f = k / 10.0;
    double a = (1.4 * q + 0.9) * 0.1 * (f * f + 0.05);
    // Scaling the colour channels by the alpha as well makes the result premultiplied.
    auto byte = [a](int v) { return static_cast<std::uint8_t>(std::clamp(std::lround(a * v), 0L, 255L)); };
    // The glow's reach beyond the ring does not shrink with the press; only the ring does.
    out.push_back({static_cast<float>((1 - f) * (26 * q + 14) + 70 * s), Rgba{byte(79), byte(216), byte(255), byte(255)}});
  }
  return out;
}

std::vector<GlowRing> glow_rings(const std::vector<GlowDisc>& discs) {
  std::vector<GlowRing> rings;
  float r = 0, g = 0, b = 0, keep = 1;  // what the discs so far add (premultiplied), and what they let through
  auto colour = [&](bool edge) {
    float a = 1 - keep;
    // Dividing by the alpha turns the premultiplied sum back into the straight colour ImGui
    // expects; at zero alpha there is nothing to divide by.
    auto ch = [a](float v) { return static_cast<int>(std::lround(std::clamp(a > 0 ? v / a : 0.f, 0.f, 1.f) * 255)); };
    return IM_COL32(ch(r), ch(g), ch(b), edge ? 0 : static_cast<int>(std::lround(a * 255)));
  };
  for (std::size_t k = 0; k < discs.size(); ++k) {
    ImVec4 d = ImGui::ColorConvertU32ToFloat4(to_imgui(discs[k].colour));
    // Pushed before this disc is blended in, so the ring holds the colour outside its edge. The
    // outermost disc has none outside, so its edge is pushed after blending, with its own colour
    // at zero alpha.
    if (k > 0) rings.push_back({discs[k].radius + 0.5f, colour(false)});
    r = d.x * d.w + (1 - d.w) * r, g = d.y * d.w + (1 - d.w) * g, b = d.z * d.w + (1 - d.w) * b;
    keep *= 1 - d.w;
    if (k == 0) rings.push_back({discs[k].radius + 0.5f, colour(true)});
    float inner = discs[k].radius - 0.5f;
    // Keeps the radii from growing on the way in when discs lie less than a pixel apart. Discs at
    // 84 and 82.6 need no correction: their rings are at 84.5, 83.5, 83.1 and 82.1.
    if (k + 1 < discs.size()) inner = std::max(inner, discs[k + 1].radius + 0.5f);
    rings.push_back({std::max(inner, 0.f), colour(false)});
  }
  return rings;
}

PowerAction power_click_action(HomeState s, bool connect_pending) {
  switch (s) {
    case HomeState::Off:
    case HomeState::Problem: return PowerAction::TurnOn;
    // While the connect job runs a click does nothing; after that, a click in the same state
    // cancels the attempt.
    case HomeState::Connecting: return connect_pending ? PowerAction::None : PowerAction::Disconnect;
    case HomeState::On: return PowerAction::Disconnect;
    case HomeState::WaitingForPermission:
    case HomeState::TurningOff: return PowerAction::None;
  }
  return PowerAction::None;
}

// The corners of the square item fall outside: a pointer 60 right and 60 below the centre gives
// 7200, more than 75 squared, 5625.
bool power_click_counts(ImVec2 c, ImVec2 p, bool focused) {
  float dx = p.x - c.x, dy = p.y - c.y;
  return focused || dx * dx + dy * dy <= power_hit_radius * power_hit_radius;
}

namespace {

void circle(ImDrawList* dl, ImVec2 c, float r, Rgba colour) { dl->AddCircle(c, r, to_imgui(colour), 96, 6); }

// Every pixel of the glow is blended once, with the colour of the stack of discs over it: the
// software renderer pays per pixel blended, and ten discs over one another were most of the
// button's cost.
void paint_glow(ImDrawList* dl, ImVec2 c, const std::vector<GlowRing>& rings) {
  if (rings.empty()) return;
  constexpr int n = 96;
  const int count = static_cast<int>(rings.size());
  // The counts must match the writes below exactly, as those do not check for room: two triangles
  // per segment between neighbouring rings, one per segment around the centre, and one extra
  // vertex for the centre.
  dl->PrimReserve((count - 1) * n * 6 + n * 3, count * n + 1);
  ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  // Read after PrimReserve, which can restart the numbering, and before PrimWriteVtx, which
  // advances it.
  auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  // The remainder joins segment 95 back to vertex 0. Ring number count, vertex 0, is the centre
  // vertex written after the rings.
  auto at = [base](int ring, int i) { return static_cast<ImDrawIdx>(base + ring * n + i % n); };
  for (const GlowRing& ring : rings)
    for (int i = 0; i < n; ++i) {
      float a = 2 * std::numbers::pi_v<float> * i / n;
      dl->PrimWriteVtx({c.x + ring.radius * std::cos(a), c.y + ring.radius * std::sin(a)}, uv, ring.colour);
    }
  dl->PrimWriteVtx(c, uv, rings.back().colour);
  for (int k = 0; k + 1 < count; ++k)
    for (int i = 0; i < n; ++i) {
      dl->PrimWriteIdx(at(k, i)), dl->PrimWriteIdx(at(k, i + 1)), dl->PrimWriteIdx(at(k + 1, i + 1));
      dl->PrimWriteIdx(at(k, i)), dl->PrimWriteIdx(at(k + 1, i + 1)), dl->PrimWriteIdx(at(k + 1, i));
    }
  for (int i = 0; i < n; ++i)
    dl->PrimWriteIdx(at(count - 1, i)), dl->PrimWriteIdx(at(count - 1, i + 1)), dl->PrimWriteIdx(at(count, 0));
}

void paint_symbol(ImDrawList* dl, ImVec2 c, float s, Rgba colour) {
  float v = 22 * s / 24, b = c.y - 18 * s;
  dl->AddLine({c.x, b - 9 * v}, {c.x, b - v}, to_imgui(colour), 2.2f * v);
  // The arc runs from -50 to 230 degrees; with y pointing down, its gap faces up, where the line
  // goes.
  auto arc = arc_points({c.x, b + v}, 8 * v, -0.87266463f, 4.0142574f, 32);
  dl->AddPolyline(arc.data(), static_cast<int>(arc.size()), to_imgui(colour), ImDrawFlags_None, 2.2f * v);
}

}  // namespace

PowerAction draw_power_button(ImDrawList* dl, ImVec2 c, HomeState st, bool connect_pending) {
  // The cursor is put back afterwards, so the button does not shift the layout of what follows.
  ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({c.x - power_hit_radius, c.y - power_hit_radius});
  bool clicked = ImGui::InvisibleButton("home-power", {2 * power_hit_radius, 2 * power_hit_radius});
  focus_mark({c.x - 72, c.y - 72}, {c.x + 72, c.y + 72}, 72);
  ImGuiID id = ImGui::GetItemID();
  bool held = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  // Focus counts for a key press only: a mouse click focuses the button too.
  bool focused = ImGui::IsItemFocused() && !ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  ImVec2 mouse = ImGui::GetIO().MousePos;
  float dx = mouse.x - c.x, dy = mouse.y - c.y;
  bool inside = ImGui::IsItemHovered() && dx * dx + dy * dy <= power_hit_radius * power_hit_radius;
  ImGui::SetCursorScreenPos(keep);

  // The press animation: p moves 0 -> 1 over 0.12 s while held, kept per button identity.
  ImGuiStorage* store = ImGui::GetStateStorage();
  float p = store->GetFloat(id, 0);
  // At 60 frames a second this is about 0.14, so a full press takes eight frames. Releasing early
  // runs back from the value reached.
  float dt = ImGui::GetIO().DeltaTime / 0.12f;
  p = std::clamp(held ? p + dt : p - dt, 0.0f, 1.0f);
  store->SetFloat(id, p);
  float s = 1 - 0.03f * p;
  double t = ImGui::GetTime();

  if (st == HomeState::On) {
    paint_glow(dl, c, glow_rings(power_glow(t, s)));
    paint_gradient_ring(dl, c, 72 * s, 6);
  } else if (switching_locked(st)) {
    circle(dl, c, 72 * s, LINE);
    float th = static_cast<float>(2 * std::numbers::pi * t / 1.2);
    auto arc = arc_points(c, 72 * s, th, th + std::numbers::pi_v<float> / 2, 32);
    dl->AddPolyline(arc.data(), static_cast<int>(arc.size()), to_imgui(ACCENT), ImDrawFlags_None, 6);
  } else {
    circle(dl, c, 72 * s, LINE_HOVER);
  }
  if (inside) circle(dl, c, 72 * s, Rgba{26, 26, 26, 26});
  bool on = st == HomeState::On;
  dl->AddCircleFilled(c, 62 * s, to_imgui(on ? Rgba{14, 31, 50, 235} : Rgba{18, 24, 35, 235}), 96);
  paint_symbol(dl, c, s, on ? ACCENT : TEXT_MUTED);
  put_text(dl, {c.x, c.y + 12 * s}, Anchor::Centre, on ? "ON" : "OFF", Family::Rx700, 30 * s, on ? TEXT : TEXT_MUTED);
  if (inside) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (!clicked || !power_click_counts(c, mouse, focused)) return PowerAction::None;
  return power_click_action(st, connect_pending);
}

}  // namespace trelvo
