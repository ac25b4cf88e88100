/*
 * Orders the games into cards, slides up to four of them along a strip beside a More tile, and
 * returns the id of a game the user clicked; switching to it is left to the caller.
 * draw_game_picker runs the steps each frame: build the cards, cut the strip, lay it out, move
 * each card towards its slot, paint, then open the full list. What must outlast a frame is reached
 * through PickerView: the motions, the art already requested and whether the list is open.
 * wants_frame is set while something still has to move or load.
 */
#include "ui/home/game_picker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "core/utf8.h"
#include "brand/focus.h"
#include "ui/keys.h"
#include <imgui_internal.h>

#include "ui/home/paint.h"
#include "ui/text.h"

namespace trelvo {

namespace {

// Shown as not playable when the catalog lacks them; the order here is their order in the list.
constexpr BuiltinCard kBuiltin[] = {
    {"lol", "League of Legends"}, {"valorant", "Valorant"},       {"cs2", "Counter-Strike 2"},
    {"dota2", "Dota 2"},          {"deadlock", "Deadlock"},       {"fortnite", "Fortnite"},
    {"apex", "Apex Legends"},     {"ow2", "Overwatch 2"},         {"r6", "Rainbow Six Siege"},
    {"rl", "Rocket League"},      {"cod", "Call of Duty"},        {"rivals", "Marvel Rivals"},
    {"pubg", "PUBG: Battlegrounds"},
};

constexpr float kMoreWidth = 104, kGap = 10;

// Lower comes first: the current game 0, recent ones from 1 in their own order, the rest 1000.
// With recent games cs2 and lol, lol gets 2. The ranks stay distinct while the recent list has
// fewer than 1000 entries.
int order_key(std::string_view current, const std::vector<std::string>& recent, std::string_view id) {
  if (id == current) return 0;
  auto it = std::find(recent.begin(), recent.end(), id);
  return it == recent.end() ? 1000 : static_cast<int>(it - recent.begin()) + 1;
}

}  // namespace

std::span<const BuiltinCard> builtin_game_cards() { return kBuiltin; }

bool game_order(std::string_view current, const std::vector<std::string>& recent, std::string_view a,
                std::string_view b) {
  return order_key(current, recent, a) < order_key(current, recent, b);
}

std::vector<GameCard> build_game_cards(const std::vector<NamedId>& games, std::string_view current,
                                       const std::vector<std::string>& recent) {
  std::vector<GameCard> cards;
  for (const auto& g : games) cards.push_back({g.id, g.name, true});
  // Games of equal rank keep their catalog order only because the sort is stable.
  std::stable_sort(cards.begin(), cards.end(),
                   [&](const GameCard& a, const GameCard& b) { return game_order(current, recent, a.id, b.id); });
  for (const auto& b : kBuiltin) {
    bool present = std::any_of(games.begin(), games.end(), [&](const NamedId& g) {
      // Matching the title too, without regard to case, keeps a game from being listed twice when
      // the catalog gives it another id.
      return g.id == b.id || ascii_lower(g.name) == ascii_lower(b.title);
    });
    if (!present) cards.push_back({b.id, b.title, false});
  }
  return cards;
}

// Takes the first four playable cards. The current game sorts first, so it is among them whenever
// the catalog has it.
std::vector<GameCard> strip_cards(const std::vector<GameCard>& cards) {
  std::vector<GameCard> out;
  for (const auto& c : cards)
    if (c.playable && out.size() < 4) out.push_back(c);
  return out;
}

std::vector<CardSlot> strip_layout(float left, float width, const std::vector<GameCard>& strip,
                                   std::string_view current) {
  std::vector<CardSlot> out;
  if (strip.empty()) return out;
  float n = static_cast<float>(strip.size()), weights = 0;
  for (const auto& c : strip) weights += c.id == current ? 1.6f : 1.0f;
  // What is left after the More tile, its gap and the gaps between cards is shared by weight. For
  // a width of 800 and four cards, one of them current: 800 - 104 - 10 - 30 = 656, over weights of
  // 4.6, gives about 228 for the current card and 143 for each other.
  float room = width - kMoreWidth - kGap - kGap * (n - 1);
  float x = left;
  for (const auto& c : strip) {
    float w = (c.id == current ? 1.6f : 1.0f) * room / weights;
    out.push_back({x, w});
    x += w + kGap;
  }
  return out;
}

CardPlace step_motion(CardMotion& m, CardSlot target, float dt, float animation_time) {
  // A frame counts for at most 0.034 s, so a card does not leap to its end after the window has
  // stood still.
  m.t = std::min(m.t + std::clamp(dt, 0.0f, 0.034f) / animation_time, 1.0f);
  // Fast at first, slow at the end: at half the time, 1 - 0.5^4 = 0.94 of the way is done.
  float e = 1 - std::pow(1 - std::clamp(m.t, 0.0f, 1.0f), 4.0f);
  float x = m.from_x + (m.to_x - m.from_x) * e, w = m.from_width + (m.to_width - m.from_width) * e;
  // When the slot has moved by more than half a pixel, the motion starts again from where the card
  // is now, so it changes course without a jump. The distance returned below is then measured to
  // the new slot.
  if (std::abs(m.to_x - target.x) > 0.5f || std::abs(m.to_width - target.width) > 0.5f)
    m = {x, target.x, w, target.width, 0};
  return {x, w, std::abs(m.to_x - x) + std::abs(m.to_width - w)};
}

// Setting the variable stretches the slide from 0.2 s to 4 s.
float card_animation_time() {
  const char* slow = std::getenv("TRELVOHQ_TEST_SLOW");
  return slow != nullptr && utf8_valid(slow) ? 4.0f : 0.2f;
}

std::optional<unsigned> icon_of(const PickerView& v, const std::string& id) {
  // Without an art store there is no icon, and the callers draw a letter square instead.
  if (v.art == nullptr) return std::nullopt;
  return load_game_art(*v.art, id).icon;
}

// Takes the first code point, not the first byte: UTF-8 continuation bytes have 10 as their top
// bits, so a letter of two bytes is kept whole. letter_square handles the empty title before
// calling this.
std::string first_character(const std::string& title) {
  std::size_t n = 1;
  while (n < title.size() && (static_cast<unsigned char>(title[n]) & 0xC0) == 0x80) ++n;
  return title.substr(0, n);
}

void letter_square(ImDrawList* dl, ImVec2 a, float size, float radius, const std::string& title, float font_size,
                   double opacity) {
  dl->AddRectFilled(a, {a.x + size, a.y + size}, to_imgui(at_opacity(DEEP, opacity)), radius);
  std::string first = title.empty() ? "?" : first_character(title);
  put_text(dl, {a.x + size / 2, a.y + size / 2}, Anchor::Centre, first, Family::Rx700, font_size,
           at_opacity(ACCENT, opacity));
}

namespace {

// Needs more than one pixel in both directions, so cards that merely touch do not count.
bool overlaps(const ImRect& a, const ImRect& b) {
  return std::min(a.Max.x, b.Max.x) - std::max(a.Min.x, b.Min.x) > 1 &&
         std::min(a.Max.y, b.Max.y) - std::max(a.Min.y, b.Min.y) > 1;
}

struct Placed {
  GameCard card;
  CardPlace place;
};

void paint_card(ImDrawList* dl, const PickerView& v, const GameCard& c, ImRect r, float remaining, HomeState s,
                bool hovered) {
  bool current = c.id == v.game, on = s == HomeState::On;
  ImVec2 a = r.Min, b = r.Max;
  float cy = (a.y + b.y) / 2;
  // The glow is six rectangles, from 10 outside the card down to about 1.7, with opacity rising
  // from 0.008 to about 0.075. They lie on top of each other, so the light grows towards the card,
  // whose fill then covers the middle.
  if (current && on)
    for (int m = 0; m <= 5; ++m) {
      float g = 10 * (1 - m / 6.0f);
      float radius = std::min(12.0f + std::trunc(g), 255.0f);
      dl->AddRectFilled({a.x - g, a.y - g}, {b.x + g, b.y + g}, to_imgui(at_opacity(ACCENT, 0.08 * (m / 6.0 + 0.1))),
                        radius);
    }
  Rgba fill = current ? PANEL_RAISED : PANEL;
  // A card more than a pixel from its slot is slightly see-through, so the cards it passes over
  // show.
  dl->AddRectFilled(a, b, to_imgui(remaining > 1 ? at_opacity(fill, 0.9) : fill), 12);
  if (current)
    inner_outline(dl, a, b, on ? ACCENT : LINE_HOVER, 12, 2);
  else
    inner_outline(dl, a, b, hovered ? LINE_HOVER : LINE, 12);
  ImVec2 ia(a.x + 10, cy - 20);
  if (auto tex = icon_of(v, c.id))
    dl->AddImageRounded(tex_id(*tex), ia, {ia.x + 40, ia.y + 40}, {0, 0}, {1, 1}, IM_COL32_WHITE, 10);
  else
    letter_square(dl, ia, 40, 10, c.title, 16, 1);
  inner_outline(dl, ia, {ia.x + 40, ia.y + 40}, LINE, 10);
  float limit = b.x - 10;
  if (current) {
    const char* text = on ? "ON" : "OFF";
    ImVec2 ts = text_size(text, Family::Rx700, 11);
    // The badge is its text plus 8 on each side. It moves `limit` to the left, so the title wraps
    // before reaching it.
    ImVec2 pa(b.x - 10 - ts.x - 16, cy - 10), pb(b.x - 10, cy + 10);
    dl->AddRectFilled(pa, pb, to_imgui(on ? ACCENT : PANEL_RAISED), 10);
    inner_outline(dl, pa, pb, on ? ACCENT : LINE, 10);
    put_text(dl, {pa.x + 8, cy}, Anchor::LeftCentre, text, Family::Rx700, 11, on ? ON_ACCENT : TEXT_MUTED);
    limit = pa.x - 8;
  }
  // The text starts at 60: margin 10, icon 40, gap 10. The minimum of 30 keeps the wrap width
  // positive on a card that is still narrow, as the toolkit takes 0 to mean no wrapping.
  float wrap = std::max(limit - (a.x + 60), 30.0f);
  ImFont* tf = font_for(c.title, Family::Rx600, 13);
  ImVec2 tsz = tf->CalcTextSizeA(13, 1e9f, wrap, c.title.data(), c.title.data() + c.title.size());
  ImVec2 ssz = text_size(v.region_name, Family::Proportional, 11);
  // The title, on however many lines, and the region under it are centred as one block.
  float top = cy - (tsz.y + 2 + ssz.y) / 2;
  dl->AddText(tf, 13, {a.x + 60, top}, to_imgui(TEXT), c.title.data(), c.title.data() + c.title.size(), wrap);
  put_text(dl, {a.x + 60, top + tsz.y + 2}, Anchor::LeftTop, v.region_name, Family::Proportional, 11, TEXT_MUTED);
}

// Darkens the parts of already drawn cards that `r` will cover. It must run before that card is
// painted, so the shade lies between the two. The three inset layers make the middle darker than
// the rim.
void shade_overlaps(ImDrawList* dl, const std::vector<ImRect>& drawn, const ImRect& r) {
  for (const auto& d : drawn) {
    if (!overlaps(d, r)) continue;
    ImRect i(ImMax(d.Min, r.Min), ImMin(d.Max, r.Max));
    dl->AddRectFilled(i.Min, i.Max, to_imgui(Rgba{7, 9, 14, 158}), 10);
    for (float inset : {3.0f, 6.0f, 9.0f})
      dl->AddRectFilled({i.Min.x + inset, i.Min.y + inset}, {i.Max.x - inset, i.Max.y - inset},
                        to_imgui(Rgba{4, 5, 7, 46}), 8);
  }
}

// Loads the art of one game per call, catalog games first, so the work is spread over frames and
// not done all at once.
void warm_up_art(PickerView& v) {
  if (v.art == nullptr || v.art_requested == nullptr) return;
  std::vector<std::string> ids;
  for (const auto& g : v.games) ids.push_back(g.id);
  for (const auto& b : kBuiltin) ids.emplace_back(b.id);
  for (const auto& id : ids)
    if (!v.art_requested->contains(id)) {
      load_game_art(*v.art, id);
      // Noted whatever the load gave, so this loop does not ask for the same id again. The next
      // frame takes the next id.
      v.art_requested->insert(id);
      v.wants_frame = true;
      return;
    }
}

}  // namespace

std::optional<std::string> draw_game_picker(PickerView& v, ImVec2 a, ImVec2 b, HomeState s) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool locked = switching_locked(s);
  std::vector<GameCard> cards = build_game_cards(v.games, v.game, v.recent);
  std::vector<GameCard> strip = strip_cards(cards);
  warm_up_art(v);
  std::vector<CardSlot> slots = strip_layout(a.x, b.x - a.x, strip, v.game);
  float anim = card_animation_time(), dt = ImGui::GetIO().DeltaTime;
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < strip.size(); ++i) {
    // Motions are kept by game id, so a card keeps its own when the order changes. A card seen for
    // the first time starts in its slot with t = 1, already at rest.
    auto [it, fresh] = v.card_motion->try_emplace(strip[i].id);
    if (fresh) it->second = {slots[i].x, slots[i].x, slots[i].width, slots[i].width, 1};
    placed.push_back({strip[i], step_motion(it->second, slots[i], dt, anim)});
    if (it->second.t < 1) v.wants_frame = true;
  }
  // Cards with the longest way left are drawn last, on top of those at rest; the stable sort keeps
  // ties in strip order.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& x, const Placed& y) { return x.place.remaining < y.place.remaining; });
  std::optional<std::string> pick;
  std::vector<ImRect> drawn;
  ImVec2 keep = ImGui::GetCursorScreenPos();
  for (const auto& p : placed) {
    // At least 40 wide, so there is always an area to paint and click.
    ImRect r({p.place.x, a.y}, {p.place.x + std::max(p.place.width, 40.0f), b.y});
    ImGui::SetCursorScreenPos(r.Min);
    ImGui::PushID("card");
    ImGui::PushID(p.card.id.c_str());
    bool clicked = ImGui::InvisibleButton("##card", r.GetSize());
    focus_mark(r.Min, r.Max, 12);
    ImGui::PopID();
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    bool current = p.card.id == v.game;
    if (hovered && !current) {
      ImGui::SetMouseCursor(locked ? ImGuiMouseCursor_NotAllowed : ImGuiMouseCursor_Hand);
      if (locked) ImGui::SetTooltip("%s", "Turn Trelvo OFF to switch games");
    }
    // A click on the current game or while switching is locked does nothing.
    if (clicked && !current && !locked && !pick) pick = p.card.id;
    shade_overlaps(dl, drawn, r);
    paint_card(dl, v, p.card, r, p.place.remaining, s, hovered);
    drawn.push_back(r);
  }
  // The More tile.
  ImRect more({b.x - kMoreWidth, a.y}, b);
  ImGui::SetCursorScreenPos(more.Min);
  bool more_clicked = ImGui::InvisibleButton("home-more", more.GetSize());
  focus_mark(more.Min, more.Max, 12);
  bool more_hovered = ImGui::IsItemHovered();
  bool open = *v.all_games_open;
  dl->AddRectFilled(more.Min, more.Max, to_imgui(open ? PANEL_RAISED : PANEL), 12);
  inner_outline(dl, more.Min, more.Max, more_hovered || open ? LINE_HOVER : LINE, 12);
  ImVec2 mc = more.GetCenter();
  put_text(dl, {mc.x, mc.y - 7}, Anchor::Centre, "More", Family::Rx600, 13, TEXT);
  // Counts all cards, those not yet playable included.
  put_text(dl, {mc.x, mc.y + 10}, Anchor::Centre, fmt::format("{} games", cards.size()), Family::Proportional, 11,
           TEXT_MUTED);
  if (more_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Toggled before the list is drawn below, so it opens or closes in this same frame.
  if (more_clicked) *v.all_games_open = !*v.all_games_open;
  // The cards were placed by absolute position; putting the cursor back leaves the caller's layout
  // as it was.
  ImGui::SetCursorScreenPos(keep);

  if (*v.all_games_open && escape_pressed()) *v.all_games_open = false;
  if (*v.all_games_open) {
    // Lines the list up with the strip's right edge, 8 under it, but never starts left of the
    // strip. Height 0 lets the toolkit fit it to the contents.
    ImGui::SetNextWindowPos({std::max(a.x, b.x - 380), b.y + 8});
    ImGui::SetNextWindowSize({380, 0});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, imcol(PANEL));
    ImGui::PushStyleColor(ImGuiCol_Border, imcol(LINE_HOVER));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 12});
    ImGui::Begin("##all-games", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize);
    std::optional<std::string> listed = draw_all_games_popup(cards, v, locked);
    // Must be read before End, while the list is still the current window.
    ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    ImRect frame(wp, ImVec2(wp.x + ws.x, wp.y + ws.y));
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (listed) {
      *v.all_games_open = false;
      // A pick from the strip in the same frame goes first.
      if (!pick) pick = listed;
    } else if (!more_clicked) {
      ImVec2 m = ImGui::GetIO().MousePos;
      bool any_click = false;
      for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) any_click |= ImGui::IsMouseClicked(i);
      // A press outside closes the list, except on the More tile: its button acts on release, so
      // closing on the press would make the release open the list again.
      if (any_click && !frame.Contains(m) && !more.Contains(m)) *v.all_games_open = false;
    }
  }
  return pick;
}

}  // namespace trelvo
