/*
 * Paints the Home body in one pass per frame and returns the user's clicks and the repaint wishes
 * as HomeEffects, without acting on them. draw_home_panel() takes its coordinates from
 * home_layout(), runs the picker, then paints the game card, power button, statistics and ping
 * graph from the same HomeView. With an empty game list it draws a spinner line and nothing else.
 * Texture sizes are asked of OpenGL while painting, so the context that owns the textures must be
 * current.
 */
#include "ui/home/home_panel.h"

#include <GL/gl.h>

#include <algorithm>

#include "ui/home/live_stats.h"
#include "ui/home/paint.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {

// Fills the card without stretching: the axis where the texture is too long is cut, the other is
// used whole. The cut aims at 80% across and 25% down, then is clamped to stay inside the texture.
// A 500x250 card with a 1000x250 texture gives a = 2, b = 4 and a width share of 0.5; the left
// edge 0.8 - 0.25 = 0.55 is clamped to 0.5, so u runs from 0.5 to 1.
WallCrop wall_crop(float cw, float ch, float tw, float th) {
  float a = cw / ch, b = tw / th;
  ImVec2 u = a < b ? ImVec2(a / b, 1) : ImVec2(1, b / a);
  ImVec2 o(std::min(std::max(0.8f - u.x / 2, 0.0f), 1 - u.x), std::min(std::max(0.25f - u.y / 2, 0.0f), 1 - u.y));
  return {o, {o.x + u.x, o.y + u.y}};
}

void draw_stats_card(ImDrawList* dl, ImVec2 a, ImVec2 b, const LiveStats& st) {
  dl->AddRectFilled(a, b, to_imgui(PANEL), 12);
  inner_outline(dl, a, b, LINE, 12);
  float row = (b.y - a.y) / 3;
  for (int i = 0; i < 3; ++i) {
    float top = a.y + row * i, cy = top + row / 2;
    if (i > 0) dl->AddLine({a.x, top}, {b.x, top}, to_imgui(LINE), 1);
    const StatRow& r = st.rows[i];
    put_text(dl, {a.x + 16, cy}, Anchor::LeftCentre, r.label, Family::Proportional, 13, TEXT_MUTED);
    // Without live figures the rows keep their labels, so the card holds its shape, but the values
    // and grades in st are ignored.
    if (!st.shown) {
      put_text(dl, {a.x + 112, cy}, Anchor::LeftCentre, "—", Family::Num, 22, TEXT_MUTED);
      put_text(dl, {b.x - 16, cy}, Anchor::RightCentre, "Off", Family::Proportional, 12, TEXT_MUTED);
      continue;
    }
    ImVec2 vs = put_text(dl, {a.x + 112, cy}, Anchor::LeftCentre, r.value, Family::Num, 22, TEXT);
    float gap = std::string_view(r.unit) == "%" ? 2 : 5;
    put_text(dl, {a.x + 112 + vs.x + gap, cy + 3}, Anchor::LeftCentre, r.unit, Family::Proportional, 13, TEXT_MUTED);
    // The word is right-aligned, so its measured width places the dot: a word 50 wide puts the
    // dot's centre 76 left of the card's edge.
    ImVec2 ws = put_text(dl, {b.x - 16, cy}, Anchor::RightCentre, r.grade.word, Family::Proportional, 12, r.grade.colour);
    dl->AddCircleFilled({b.x - 16 - ws.x - 10, cy}, 3.5f, to_imgui(r.grade.colour), 12);
  }
}

namespace {

// Textures keep their pixel size; the art record does not.
ImVec2 texture_size(unsigned tex) {
  // The size can only be queried on the bound texture, so the previous binding is saved and put
  // back for whatever draws next.
  GLint w = 0, h = 0, old = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
  glBindTexture(GL_TEXTURE_2D, tex);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(old));
  return {static_cast<float>(w), static_cast<float>(h)};
}

const GameArt* art_of(HomeView& v) {
  if (v.picker.art == nullptr || v.game.empty()) return nullptr;
  return &load_game_art(*v.picker.art, v.game);
}

void paint_game_card(ImDrawList* dl, HomeView& v, ImVec2 a, ImVec2 b, float c) {
  HomeState s = v.state;
  bool on = s == HomeState::On, colour = on || s == HomeState::Connecting;
  const GameArt* art = art_of(v);
  std::optional<unsigned> wall = art == nullptr ? std::nullopt : colour ? art->wall : art->wall_grey;
  if (wall) {
    ImVec2 ts = texture_size(*wall);
    if (ts.x > 0 && ts.y > 0) {
      // The 250 must match the card height that draw_home_panel() passes, from y0 + 80 to y0 +
      // 330, or the picture is distorted.
      WallCrop crop = wall_crop(b.x - a.x, 250, ts.x, ts.y);
      dl->AddImage(tex_id(*wall), a, b, crop.uv0, crop.uv1);
    }
  } else {
    paint_gradient_strip(dl, a, b, {{0, rgb(0x141a26)}, {1, rgb(0x1b2333)}});
  }
  if (on)
    paint_gradient_strip(dl, a, b, {{0, {10, 14, 22, 239}}, {0.45f, {7, 9, 14, 153}}, {0.75f, {4, 5, 8, 89}}, {1, {8, 10, 16, 178}}});
  else
    paint_gradient_strip(dl, a, b, {{0, {10, 14, 22, 242}}, {0.55f, {9, 12, 18, 198}}, {1, {10, 13, 20, 224}}});
  // Masking follows the wall and tints, to cover their square corners, and precedes the outline,
  // which it would otherwise paint over.
  mask_corners(dl, a, b, 16, BG);
  inner_outline(dl, a, b, on ? ACCENT : LINE, 16);
  float x = a.x + 28;
  std::optional<unsigned> logo = art == nullptr ? std::nullopt : art->logo;
  ImVec2 ls = logo ? texture_size(*logo) : ImVec2(0, 0);
  if (ls.x > 0 && ls.y > 0) {
    // The logo keeps its proportions within 84 high and 45% of the card's width. On a card 1000
    // wide, a 400x100 logo becomes 336x84, while an 800x100 one hits the width limit and becomes
    // 450x56.25.
    float w = std::min(0.45f * (b.x - a.x), 84 * ls.x / ls.y), h = w * ls.y / ls.x;
    ImVec2 la(x, c - 51 - h / 2);
    dl->AddImage(tex_id(*logo), la, {la.x + w, la.y + h}, {0, 0}, {1, 1},
                 on ? IM_COL32_WHITE : IM_COL32(200, 200, 200, 255));
  } else {
    put_text(dl, {x, c - 51}, Anchor::LeftCentre, v.game_name, Family::Rx700, 28, TEXT);
  }
  put_text(dl, {x, c + 12}, Anchor::LeftCentre, "Server: " + v.region_name, Family::Proportional, 13, TEXT_SOFT);
  HomeBadge badge = home_badge(s, v.game_name, v.flags.last_error);
  draw_badge(dl, x, c + 33, badge.text, badge.colour, badge.fill, badge.outline, badge.dot);
  const EngineState& e = *v.engine;
  // connect_pending can outlast the job, so connect_sent decides when the line moves from signing
  // in to getting the route ready.
  bool job_running = v.flags.connect_pending && !v.flags.connect_sent;
  // A negative clock is raised to 0 first, since converting a negative double to an unsigned
  // integer is undefined.
  std::string line = home_status_line(s, job_running, e.relay_label, e.connected_at,
                                      static_cast<std::uint64_t>(std::max(v.now, 0.0)));
  put_text(dl, {x, c + 84}, Anchor::LeftCentre, line, Family::Proportional, 13, on ? TEXT_SOFT : TEXT_MUTED);
}

}  // namespace

HomeEffects draw_home_panel(HomeView& v, ImVec2 min, ImVec2 max) {
  HomeEffects out;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  HomeLayout l = home_layout(min.x, min.y, max.x - min.x, max.y - min.y);
  if (v.picker.games.empty()) {
    const char* text = "Loading your games…";
    ImVec2 mid((l.x0 + l.x1) / 2, (min.y + max.y) / 2);
    // Half the total width is taken off the middle: with text 126 wide the total is 150, so the
    // spinner starts 75 to the left.
    float left = mid.x - (16 + 8 + text_size(text, Family::Proportional, 14).x) / 2;  // spinner, gap, text
    float t = static_cast<float>(ImGui::GetTime()) * 6;
    dl->PathArcTo({left + 8, mid.y}, 8, t, t + 4.5f, 24);
    dl->PathStroke(to_imgui(ACCENT), ImDrawFlags_None, 2);
    put_text(dl, {left + 24, mid.y}, Anchor::LeftCentre, text, Family::Proportional, 14, TEXT_MUTED);
    out.wants_frame = true;
    return out;
  }
  // This call must come before v.picker.wants_frame is read below, because the picker sets that
  // flag while drawing.
  out.pick = draw_game_picker(v.picker, {l.x0, l.y0}, {l.x1, l.y0 + 60}, v.state);
  float c = l.card_centre;
  paint_game_card(dl, v, {l.x0, l.y0 + 80}, {l.x1, l.y0 + 330}, c);
  out.power = draw_power_button(dl, {l.x1 - 103, c}, v.state, v.flags.connect_pending);
  LiveStats stats = live_stats(v.state, v.engine->live, v.engine->down_loss_pct);
  float top = l.y0 + 350, bottom = top + l.lower_height;
  draw_stats_card(dl, {l.x0, top}, {l.stats_right, bottom}, stats);
  const double plot_now = v.plot_now > 0 ? v.plot_now : v.now;
  // Row 2 is Stability by the order live_stats() fills in; reordering the rows there would put
  // another grade on the graph.
  GraphCardView g{v.state, stats.shown, stats.rows[2].grade.word,
                  select_plot_samples(v.state, v.engine->history, v.direct, plot_now), plot_now};
  draw_graph_card(dl, {l.stats_right + 14, top}, {l.x1, bottom}, g);
  out.cards_bottom = bottom;
  out.repaint_33ms = home_animates(v.state);
  out.wants_frame = v.picker.wants_frame;
  return out;
}

}  // namespace trelvo
