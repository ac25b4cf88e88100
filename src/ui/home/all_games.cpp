/*
 * Draws the body of the list of all games and returns the id of a playable row that was clicked.
 * draw_all_games_popup works out the height first, then lets draw_all_games_rows fill a scrolling
 * child of that size. Both use the same row height, gaps and heading, so a change to one needs the
 * same change in the other.
 */
#include <imgui.h>

#include "brand/focus.h"

#include "ui/home/game_picker.h"
#include "ui/home/paint.h"
#include "ui/keys.h"
#include "ui/text.h"

namespace trelvo {

namespace {

// Expects the playable cards first, as build_game_cards orders them: the heading is drawn once,
// before the first card that is not playable.
std::optional<std::string> draw_all_games_rows(const std::vector<GameCard>& cards, const PickerView& v, bool locked) {
  std::optional<std::string> pick;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float width = ImGui::GetContentRegionAvail().x;
  bool heading_done = false;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 6});
  for (const auto& c : cards) {
    if (!c.playable && !heading_done) {
      heading_done = true;
      // An empty item still takes the spacing of 6, so the heading sits 12 under the last playable
      // row.
      ImGui::Dummy({0, 0});
      label("Coming soon", Family::Rx600, 12, TEXT_MUTED);
    }
    double opacity = c.playable ? 1 : 0.6;
    ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + width, a.y + 46);
    // Every row's button has the same label; the game id keeps them apart.
    ImGui::PushID(c.id.c_str());
    bool clicked = ImGui::InvisibleButton("##row", {width, 46});
    focus_mark(a, b, 10, -2);
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    bool current = c.id == v.game;
    Rgba fill = current || (hovered && c.playable) ? PANEL_RAISED : BG;
    dl->AddRectFilled(a, b, to_imgui(fill), 10);
    inner_outline(dl, a, b, current ? LINE_HOVER : LINE, 10);
    float cy = a.y + 23;
    ImVec2 ia(a.x + 8, cy - 15);
    if (auto tex = icon_of(v, c.id))
      dl->AddImageRounded(tex_id(*tex), ia, {ia.x + 30, ia.y + 30}, {0, 0}, {1, 1},
                          to_imgui(at_opacity(WHITE, opacity)), 8);
    else
      letter_square(dl, ia, 30, 8, c.title, 14, opacity);
    put_text(dl, {a.x + 50, cy}, Anchor::LeftCentre, c.title, Family::Rx600, 13.5f, at_opacity(TEXT, opacity));
    if (c.playable)
      put_text(dl, {b.x - 12, cy}, Anchor::RightCentre, v.region_name, Family::Proportional, 11.5f, TEXT_MUTED);
    else
      put_text(dl, {b.x - 12, cy}, Anchor::RightCentre, "Coming soon", Family::Proportional, 11.5f,
               Rgba{217, 166, 65, 217});
    if (c.playable && hovered) ImGui::SetMouseCursor(locked ? ImGuiMouseCursor_NotAllowed : ImGuiMouseCursor_Hand);
    // A locked list still shows its rows but returns no pick.
    if (c.playable && clicked && !locked && !pick) pick = c.id;
  }
  ImGui::PopStyleVar();
  return pick;
}

}  // namespace

std::optional<std::string> draw_all_games_popup(const std::vector<GameCard>& cards, const PickerView& v, bool locked) {
  label("All games", Family::Rx600, 14, TEXT);
  ImGui::Dummy({356, 0});
  // Rows 46 high and 6 apart; the area grows with them up to 430. A longer list ends its area
  // under the last row that fits whole, so no row is cut at its bottom edge: the scroll bar
  // says there is more.
  const float heading = text_size("Coming soon", Family::Rx600, 12).y;
  // `y` is the full height, `fits` the end of the last row within 430. Eight playable rows take 8
  // * 46 + 7 * 6 = 410; a ninth makes 462, so the area stays at 410 and scrolls.
  float y = 0, fits = 0;
  bool soon = false;
  for (const auto& c : cards) {
    if (y > 0) y += 6;
    // With a heading 14 high after two rows: 98 + 6, then 6 + 14 + 6, puts the next row at 130.
    if (!c.playable && !soon) soon = true, y += 6 + heading + 6;  // as draw_all_games_rows lays it out
    y += 46;
    if (y <= 430) fits = y;
  }
  // 356 is the popup's width of 380 less its padding of 12 on both sides.
  ImGui::BeginChild("##all-games-rows", {356, y <= 430 ? y : fits}, false);
  keyboard_into_child();
  std::optional<std::string> pick = draw_all_games_rows(cards, v, locked);
  ImGui::EndChild();
  if (locked) label("Turn Trelvo OFF to switch games.", Family::Proportional, 12, TEXT_MUTED);
  return pick;
}

}  // namespace trelvo
