#pragma once
// The Home page body: picker, game card with the ON/OFF button, statistics and ping cards.
// It draws from a view the App fills each frame and hands its effects back as values.
#include <imgui.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brand/game_art.h"
#include "engine/engine_state.h"
#include "ui/home/game_picker.h"
#include "ui/home/home_state.h"
#include "ui/home/ping_plot.h"
#include "ui/home/power_button.h"

namespace trelvo {

struct HomeView {
  HomeState state = HomeState::Off;
  HomeFlags flags;
  const EngineState* engine = nullptr;  // the App's copy
  std::vector<PingSample> direct;       // copied under the direct-ping lock
  std::string game_name, region_name;
  std::string game;  // id, for the art
  double now = 0;    // Unix seconds with fraction
  // The plot's clock, when set: `now` held in quarter seconds, so the plot moves in steps of
  // about a pixel and is not drawn again every frame.
  double plot_now = 0;
  PickerView picker;
};

struct HomeEffects {
  PowerAction power = PowerAction::None;
  std::optional<std::string> pick;
  bool repaint_33ms = false;  // the animated states
  bool wants_frame = false;   // a card moves or art is still loading
  std::optional<float> cards_bottom;  // the lower cards' bottom edge, when drawn
};

// The wall crop: top-left and size as fractions of the texture.
struct WallCrop {
  ImVec2 uv0, uv1;
};
WallCrop wall_crop(float card_width, float card_height, float tex_width, float tex_height);

void draw_stats_card(ImDrawList* dl, ImVec2 min, ImVec2 max, const struct LiveStats& stats);
HomeEffects draw_home_panel(HomeView& v, ImVec2 min, ImVec2 max);

}  // namespace trelvo
