#pragma once
// The game picker strip, its card order, layout and glide, and the All games list.
#include <imgui.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brand/game_art.h"
#include "ui/home/home_state.h"

namespace trelvo {

struct GameCard {
  std::string id;
  std::string title;
  bool playable = false;
  bool operator==(const GameCard&) const = default;
};

struct BuiltinCard {
  const char* id;
  const char* title;
};
std::span<const BuiltinCard> builtin_game_cards();

// A catalog entry as the picker needs it (games and regions alike).
struct NamedId {
  std::string id, name;
};

bool game_order(std::string_view current, const std::vector<std::string>& recent, std::string_view a,
                std::string_view b);
// The playable catalog games in picker order, then the built-in games the catalog lacks.
std::vector<GameCard> build_game_cards(const std::vector<NamedId>& games, std::string_view current,
                                       const std::vector<std::string>& recent);
// The strip's cards: the first four playable ones.
std::vector<GameCard> strip_cards(const std::vector<GameCard>& cards);

struct CardSlot {
  float x, width;
};
// Target places of the strip cards in a strip from `left`, `width` wide (the More tile excluded).
std::vector<CardSlot> strip_layout(float left, float width, const std::vector<GameCard>& strip,
                                   std::string_view current);

struct CardMotion {
  float from_x = 0, to_x = 0, from_width = 0, to_width = 0;
  float t = 1;
};
struct CardPlace {
  float x, width, remaining;
};
// One frame of the glide towards `target`, `dt` seconds after the previous frame.
CardPlace step_motion(CardMotion& m, CardSlot target, float dt, float animation_time);
// 0.2 s, or 4 s while TRELVOHQ_TEST_SLOW is set.
float card_animation_time();

// What the picker reads and the state it keeps between frames.
struct PickerView {
  std::vector<NamedId> games;  // catalog order
  std::string game;            // current id
  std::string region_name;
  std::vector<std::string> recent;
  std::map<std::string, CardMotion>* card_motion = nullptr;
  std::set<std::string>* art_requested = nullptr;
  std::map<std::string, GameArt>* art = nullptr;  // none: letter squares
  bool* all_games_open = nullptr;
  bool wants_frame = false;  // set when a card moves or art is still to load
};

// Draws the strip in (min, max) and, while open, the All games list; returns a picked id.
std::optional<std::string> draw_game_picker(PickerView& v, ImVec2 min, ImVec2 max, HomeState s);

// Shared by the strip and the list.
std::optional<unsigned> icon_of(const PickerView& v, const std::string& id);
std::string first_character(const std::string& title);  // whole UTF-8 sequence
void letter_square(ImDrawList* dl, ImVec2 min, float size, float radius, const std::string& title, float font_size,
                   double opacity);

// The list's contents in the current window; returns a picked id.
std::optional<std::string> draw_all_games_popup(const std::vector<GameCard>& cards, const PickerView& v, bool locked);

}  // namespace trelvo
