/*
 * Draws the shared pieces of the pages into Dear ImGui draw lists, anew each frame.
 * primary_button, text_field and the turning-off notice start at the layout cursor and move it on,
 * while the badge, icon, gradient and mask painters take screen coordinates and leave the layout
 * alone. Strips and corner masks are first built as plain meshes with indices from zero, then
 * add_mesh copies them into the draw list. Nothing drawn is remembered here between frames. The
 * text being edited lives in the caller's string and in the toolkit's input state, and wipe_secret
 * clears both.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "brand/focus.h"
#include "brand/theme.h"
#include "ui/lower_case.h"
#include "ui/text.h"

namespace trelvo {
namespace {

// Colours are premultiplied, so dimming has to shrink the channels along with the alpha. Callers
// pass matching pairs: 0.4 with 102 and 0.6 with 153, each k times 255. A k outside 0 to 1 would
// not fit the byte cast.
Rgba scaled(Rgba c, double k, std::uint8_t alpha) {
  auto m = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * k)); };
  return {m(c.r), m(c.g), m(c.b), alpha};
}

void outline(ImDrawList* dl, ImVec2 a, ImVec2 b, Rgba c, float r) {
  dl->AddRect(a, b, to_imgui(c), r, 0, 1);  // the toolkit strokes inside on pixel centres
}

// The mesh needs one colour for each point. The reserve must equal what is written afterwards,
// since the Prim calls do not grow the buffers themselves.
void add_mesh(ImDrawList* dl, const Mesh& m) {
  if (m.indices.empty()) return;
  // The font atlas's white pixel lets the textured draw call show the plain vertex colours.
  ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  dl->PrimReserve(static_cast<int>(m.indices.size()), static_cast<int>(m.points.size()));
  // Read after PrimReserve, which may start a new vertex range and reset this counter, and before
  // the vertex loop, which advances it.
  ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  for (std::size_t i = 0; i < m.points.size(); ++i) dl->PrimWriteVtx(m.points[i], uv, to_imgui(m.colours[i]));
  for (unsigned idx : m.indices) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + idx));
}

}  // namespace

float draw_badge(ImDrawList* dl, float left, float top, std::string_view text, Rgba tc, Rgba fill, Rgba line,
                 bool dot) {
  ImVec2 ts = text_size(text, Family::Rx600, 13);
  // 14 pixels of padding on each side, and 16 more when a dot pushes the text from 14 to 30. A
  // text 50 wide gives 78, or 94 with the dot. The width is returned so that the caller can place
  // what follows.
  float width = ts.x + 28 + (dot ? 16 : 0);
  ImVec2 a(left, top), b(left + width, top + 30);
  dl->AddRectFilled(a, b, to_imgui(fill), 15);
  outline(dl, a, b, line, 15);
  if (dot) dl->AddCircleFilled(ImVec2(left + 18, top + 15), 4, to_imgui(tc), 16);
  ImFont* f = font(Family::Rx600, 13);
  dl->AddText(f, 13, ImVec2(left + (dot ? 30 : 14), top + 15 - ts.y / 2), to_imgui(tc), text.data(),
              text.data() + text.size());
  return width;
}

// The height picks the style: from 42 up, text size 15 and radius 10, below that 13 and 8. The
// width grows past min_width when the text and its 14 pixel margins need more.
bool primary_button(std::string_view text, bool primary, float min_width, float height, bool enabled) {
  bool large = height >= 42;
  Family fam = primary ? Family::Rx700 : Family::Rx500;
  float size = large ? 15 : 13;
  ImVec2 ts = text_size(text, fam, size);
  float width = std::max(min_width, ts.x + 28);
  float radius = large ? 10 : 8;
  ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + width, a.y + height);
  // The text is also the button's identity, so two buttons with the same text in one ID scope
  // would clash.
  ImGui::PushID(text.data(), text.data() + text.size());
  bool clicked = ImGui::InvisibleButton("##button", ImVec2(width, height));
  focus_mark(a, b, radius);
  ImGui::PopID();
  bool hovered = enabled && ImGui::IsItemHovered();
  // A disabled button still takes its place in the layout and still receives the press; the click
  // is dropped here.
  clicked = clicked && enabled;
  Rgba fill = primary ? (hovered ? ACCENT_BRIGHT : ACCENT) : (hovered ? PANEL_HOVER : PANEL_RAISED);
  if (!enabled) fill = scaled(fill, 0.4, 102);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, to_imgui(fill), radius);
  if (!primary) outline(dl, a, b, hovered ? LINE_HOVER : LINE, radius);
  Rgba tc = primary ? ON_ACCENT : TEXT;
  if (!enabled) tc = scaled(tc, 0.6, 153);
  ImFont* f = font(fam, size);
  dl->AddText(f, size, ImVec2(a.x + (width - ts.x) / 2, a.y + (height - ts.y) / 2), to_imgui(tc), text.data(),
              text.data() + text.size());
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

TextFieldResponse text_field(const char* id, std::string& text, const char* hint, bool password, bool error) {
  // A buffer reserved up front keeps edits in place, so a secret leaves no copies behind.
  if (text.capacity() < 256) text.reserve(256);
  float width = ImGui::GetContentRegionAvail().x;
  // Pasted or given text, in any script; a password's is never looked at.
  ImFont* f = password ? font(Family::Proportional, 14) : font_for(text, Family::Proportional, 14);
  // 12 pixels above and below the text, matching the inset of 12 on each side further down. A 14
  // pixel font gives a box 38 high.
  float height = f->FontSize + 24;
  ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + width, a.y + height);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, to_imgui(BG), 10);
  outline(dl, a, b, error ? RED : LINE_HOVER, 10);
  ImGui::SetCursorScreenPos(ImVec2(a.x + 12, a.y + 12));
  ImGui::PushFont(f);
  // The box is already drawn by hand, so the toolkit's own frame loses its padding, border and
  // fill. The pops after the input must match these two variables and four colours.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, imcol(TEXT_MUTED));
  ImGui::SetNextItemWidth(width - 24);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | (password ? ImGuiInputTextFlags_Password : 0);
  TextFieldResponse r;
  // EnterReturnsTrue makes the result mean Enter rather than any edit; the text itself is still
  // updated as the user types.
  r.enter = ImGui::InputTextWithHint(id, hint, &text, flags);
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  // The input ended 12 pixels above the box's lower edge. Moving to that edge and claiming the
  // full width with no height makes the next item start below the box.
  ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
  ImGui::Dummy(ImVec2(width, 0));
  return r;
}

void wipe_secret(std::string& text) {
  std::string::size_type cap = text.capacity();
  // Growing to the full capacity does not reallocate, and it brings leftovers of earlier, longer
  // text within reach of the loop.
  text.resize(cap);
  // Volatile writes cannot be dropped as useless, though the text is cleared straight afterwards.
  volatile char* p = text.data();
  for (std::string::size_type i = 0; i < cap; ++i) p[i] = 0;
  text.clear();
  if (ImGuiContext* g = ImGui::GetCurrentContext()) {
    // The toolkit keeps one input state for the field edited last, so this empties it even if that
    // field belongs to another string.
    ImGuiInputTextState& s = g->InputTextState;
    auto zero = [](auto& v) {
      if (!v.empty()) std::memset(static_cast<void*>(v.Data), 0, static_cast<std::size_t>(v.size_in_bytes()));
    };
    zero(s.TextW);
    zero(s.TextA);
    zero(s.InitialTextA);
    s.CurLenA = s.CurLenW = 0;
    // Ends the editing, so that typing does not carry on in a field whose buffers were just
    // emptied.
    if (g->ActiveId == s.ID) ImGui::ClearActiveID();
  }
}

// Gives n + 1 points, both ends included, and treats n below 1 as 1. Angles are in radians from
// the right; as y grows downwards, a rising angle turns clockwise on screen.
std::vector<ImVec2> arc_points(ImVec2 c, float r, float start, float end, int n) {
  std::vector<ImVec2> pts;
  if (n < 1) n = 1;
  for (int i = 0; i <= n; ++i) {
    float a = start + i * (end - start) / n;
    pts.emplace_back(c.x + r * std::cos(a), c.y + r * std::sin(a));
  }
  return pts;
}

// Icons are laid out on a 24 by 24 grid scaled by the box's width alone, so the box should be
// square.
void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, IconKind kind, Rgba colour) {
  float u = (max.x - min.x) / 24;
  // The line stops thinning below a scale of 0.8: a 16 pixel icon gets 1.44 instead of 1.2, a 48
  // pixel one 3.6.
  float stroke = 1.8f * std::max(u, 0.8f);
  bool lines = stroke > 0 && colour.a != 0;
  ImU32 col = to_imgui(colour);
  auto at = [&](float x, float y) { return ImVec2(min.x + x * u, min.y + y * u); };
  // The polyline is left open, so a closed shape has to repeat its first point.
  auto path = [&](std::initializer_list<std::pair<float, float>> pts) {
    if (!lines) return;
    std::vector<ImVec2> v;
    for (auto [x, y] : pts) v.push_back(at(x, y));
    dl->AddPolyline(v.data(), static_cast<int>(v.size()), col, 0, stroke);
  };
  auto seg = [&](float x0, float y0, float x1, float y1) {
    if (lines) dl->AddLine(at(x0, y0), at(x1, y1), col, stroke);
  };
  auto circle = [&](float x, float y, float r) {
    if (lines) dl->AddCircle(at(x, y), r * u, col, 32, stroke);
  };
  auto dot = [&](float x, float y, float r) { dl->AddCircleFilled(at(x, y), r * u, col, 16); };
  auto arc = [&](float x, float y, float r, float a0, float a1) {
    if (!lines) return;
    auto v = arc_points(at(x, y), r * u, a0, a1, 32);
    dl->AddPolyline(v.data(), static_cast<int>(v.size()), col, 0, stroke);
  };
  auto rounded = [&](float x0, float y0, float x1, float y1, float k) {
    if (!lines) return;
    // Cut to whole pixels: a corner of 2 units at 16 pixels is 1.33 and becomes 1.
    float radius = static_cast<float>(std::clamp(static_cast<int>(k * u), 0, 255));
    dl->AddRect(at(x0, y0), at(x1, y1), col, radius, 0, stroke);
  };
  constexpr float deg = std::numbers::pi_v<float> / 180;
  switch (kind) {
    case IconKind::Home:
      path({{4, 11}, {12, 4}, {20, 11}, {20, 20}, {14, 20}, {14, 14}, {10, 14}, {10, 20}, {4, 20}, {4, 11}});
      break;
    case IconKind::Gear:
      circle(12, 12, 3.2f);
      circle(12, 12, 7);
      for (int k = 0; k < 8; ++k) {
        float a = 45 * deg * k;
        seg(12 + 7 * std::cos(a), 12 + 7 * std::sin(a), 12 + 9.5f * std::cos(a), 12 + 9.5f * std::sin(a));
      }
      break;
    case IconKind::Help:
      circle(12, 12, 9);
      // From 200 to 450 degrees, clockwise over the top to the lowest point at y 12.1, where the
      // stem begins.
      arc(12, 9.5f, 2.6f, 3.4906585f, 7.8539815f);
      seg(12, 12.1f, 12, 13.6f);
      dot(12, 16.8f, 1);
      break;
    case IconKind::Chat:
      path({{4, 5}, {20, 5}, {20, 16}, {10, 16}, {6, 20}, {6, 16}, {4, 16}, {4, 5}});
      break;
    case IconKind::Copy:
      rounded(8, 8, 20, 20, 2);
      path({{16, 8}, {16, 4}, {4, 4}, {4, 16}, {8, 16}});
      break;
    case IconKind::ChevronRight: path({{9, 6}, {15, 12}, {9, 18}}); break;
    case IconKind::ChevronDown: path({{6, 9}, {12, 15}, {18, 9}}); break;
    case IconKind::Users:
      circle(9, 8, 3.5f);
      arc(9, 20, 6.5f, 200 * deg, 340 * deg);
      circle(17, 9, 2.6f);
      // 230 to 340 degrees; the arc starts later than the front figure's 200, which keeps the two
      // shoulders apart.
      arc(17, 19, 4.8f, 4.0142574f, 5.934119f);
      break;
    case IconKind::Gamepad:
      rounded(3, 7, 21, 17, 4);
      seg(7, 12, 11, 12);
      seg(9, 10, 9, 14);
      dot(15.5f, 11, 1.1f);
      dot(17.5f, 13, 1.1f);
      break;
    case IconKind::Globe: {
      circle(12, 12, 9);
      seg(3, 12, 21, 12);
      for (float side : {1.f, -1.f}) {
        if (!lines) break;
        std::vector<ImVec2> v;
        // Half a sine wave from pole to pole, widest at i = 8, where x is 16.5 or 7.5 and y is 12.
        for (int i = 0; i <= 16; ++i)
          v.push_back(at(12 + side * 4.5f * std::sin(std::numbers::pi_v<float> * i / 16), 3 + 18.f * i / 16));
        dl->AddPolyline(v.data(), static_cast<int>(v.size()), col, 0, stroke);
      }
      break;
    }
    case IconKind::List:
      for (float y : {7.f, 12.f, 17.f}) {
        seg(8, y, 20, y);
        dot(4.5f, y, 1.1f);
      }
      break;
  }
}

// Each stop adds a top and a bottom point, and each pair of neighbours a quad of two triangles;
// the first is 0, 1, 2 and 2, 1, 3. Stops should come in rising t. With fewer than two there are
// no indices, and add_mesh draws nothing.
Mesh gradient_strip_mesh(ImVec2 min, ImVec2 max, const std::vector<GradientStop>& stops) {
  Mesh m;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    float x = min.x + stops[i].t * (max.x - min.x);
    m.points.push_back(ImVec2(x, min.y));
    m.points.push_back(ImVec2(x, max.y));
    m.colours.push_back(stops[i].colour);
    m.colours.push_back(stops[i].colour);
    if (i > 0) {
      unsigned p = static_cast<unsigned>(2 * (i - 1)), q = p + 2;
      m.indices.insert(m.indices.end(), {p, p + 1, q, q, p + 1, q + 1});
    }
  }
  return m;
}

void paint_gradient_strip(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::vector<GradientStop>& stops) {
  add_mesh(dl, gradient_strip_mesh(min, max, stops));
}

// Each fan covers the area between the square corner and its quarter circle. Eleven arc points, 9
// degrees apart, and the corner at index 0 make ten triangles.
std::vector<Mesh> corner_mask_meshes(ImVec2 min, ImVec2 max, float r, Rgba colour) {
  constexpr float deg = std::numbers::pi_v<float> / 180;
  struct Corner {
    ImVec2 point, centre;
    float start;
  };
  const Corner corners[] = {
      {min, ImVec2(min.x + r, min.y + r), 180 * deg},
      {ImVec2(max.x, min.y), ImVec2(max.x - r, min.y + r), 270 * deg},
      {max, ImVec2(max.x - r, max.y - r), 0},
      {ImVec2(min.x, max.y), ImVec2(min.x + r, max.y - r), 90 * deg},
  };
  std::vector<Mesh> out;
  for (const Corner& c : corners) {
    Mesh m;
    m.points.push_back(c.point);
    for (int k = 0; k <= 10; ++k) {
      float a = c.start + 9 * deg * k;
      m.points.push_back(ImVec2(c.centre.x + r * std::cos(a), c.centre.y + r * std::sin(a)));
    }
    m.colours.assign(m.points.size(), colour);
    for (unsigned k = 1; k <= 10; ++k) m.indices.insert(m.indices.end(), {0u, k, k + 1});
    out.push_back(std::move(m));
  }
  return out;
}

// Paint this after the content, in the colour of the surroundings, so that the content looks
// rounded.
void mask_corners(ImDrawList* dl, ImVec2 min, ImVec2 max, float radius, Rgba colour) {
  for (const Mesh& m : corner_mask_meshes(min, max, radius, colour)) add_mesh(dl, m);
}

Rgba gradient_ring_colour(ImVec2 c, float r, int i) {
  constexpr float tau = 2 * std::numbers::pi_v<float>;
  float a0 = tau * i / 72, a1 = tau * (i + 1) / 72;
  ImVec2 m((std::cos(a0) + std::cos(a1)) * r / 2 + c.x, (std::sin(a0) + std::sin(a1)) * r / 2 + c.y);
  // Position along the diagonal from top left to bottom right, taken at the segment's midpoint; r
  // must be above zero. Segment 0 gives about 0.76, so k is 0.56 in the second range and the
  // colour 47, 113, 242.
  float t = std::clamp(((m.x - (c.x - r)) + (m.y - (c.y - r))) / (4 * r), 0.f, 1.f);
  auto mix = [](float a, float b, float k) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(a + (b - a) * k), 0L, 255L));
  };
  if (t < 0.45f) {
    float k = t / 0.45f;
    return {mix(155, 63, k), mix(239, 169, k), mix(255, 255, k), 255};
  }
  float k = (t - 0.45f) / 0.55f;
  return {mix(63, 35, k), mix(169, 70, k), mix(255, 232, k), 255};
}

void paint_gradient_ring(ImDrawList* dl, ImVec2 c, float r, float width) {
  constexpr float tau = 2 * std::numbers::pi_v<float>;
  // The 72 steps of 5 degrees must match the division in gradient_ring_colour.
  for (int i = 0; i < 72; ++i) {
    float a0 = tau * i / 72, a1 = tau * (i + 1) / 72;
    dl->AddLine(ImVec2(c.x + r * std::cos(a0), c.y + r * std::sin(a0)), ImVec2(c.x + r * std::cos(a1), c.y + r * std::sin(a1)),
                to_imgui(gradient_ring_colour(c, r, i)), width);
  }
}

std::optional<std::string> match_city_name(std::string_view label) {
  static const char* const kCities[] = {"Paris",  "Frankfurt", "Madrid", "London",  "Amsterdam",
                                        "Milan",  "Marseille", "Stockholm", "Warsaw", "Dubai",
                                        "Bahrain", "Istanbul", "Vienna", "Zurich"};
  const std::string l = lower_case(label);
  for (const char* city : kCities) {
    // The first city in list order wins, not the first in the label: "London - Paris" gives Paris.
    // The list's own spelling is returned.
    if (l.find(lower_case(city)) != std::string::npos) return std::string(city);
  }
  return std::nullopt;
}

void draw_turning_off_overlay() {
  const char* text = "Turning off and restoring your normal connection…";
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImVec2 ts = text_size(text, Family::Proportional, 18);
  ImVec2 p = ImGui::GetCursorScreenPos();
  // When the text is larger than the space left, the offset stays at zero, so it starts at the
  // cursor and not outside the area.
  ImGui::SetCursorScreenPos(ImVec2(p.x + std::max(0.f, (avail.x - ts.x) / 2), p.y + std::max(0.f, (avail.y - ts.y) / 2)));
  label(text, Family::Proportional, 18, TEXT_MUTED);
}

}  // namespace trelvo
