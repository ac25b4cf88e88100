// Clicks on the picker's cards, the More tile, the list and the ON/OFF button, in a toolkit
// context without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "imgui_fixture.h"
#include "ui/home/game_picker.h"
#include "ui/home/power_button.h"
#include "ui/keys.h"

namespace trelvo {
namespace {

class HomeClickTest : public testing::ImGuiFixture {
 protected:
  std::map<std::string, CardMotion> motion;
  std::set<std::string> requested;
  bool open = false;
  PickerView view;
  std::optional<std::string> picked;

  void SetUp() override {
    ImGuiFixture::SetUp();
    view.games = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
    view.game = "a";
    view.region_name = "Europe";
    view.card_motion = &motion;
    view.art_requested = &requested;
    view.all_games_open = &open;
  }

  void draw(HomeState s, ImVec2 mouse, bool down) {
    frame([&] {
      auto p = draw_game_picker(view, {20, 20}, {780, 80}, s);
      if (p) picked = p;
    }, mouse, down);
  }
  // Hover, press, release: the toolkit reports a click on the release.
  void click(HomeState s, ImVec2 at) {
    picked.reset();
    draw(s, at, false);
    draw(s, at, true);
    draw(s, at, false);
  }
};

TEST_F(HomeClickTest, CardPicksOnlyWhileUnlocked) {
  // Room 626 split 1.6 : 1 : 1; the second card starts at 308.2 and is 173.9 wide.
  ImVec2 beta(395, 50), alpha(100, 50);
  click(HomeState::On, beta);
  EXPECT_FALSE(picked);
  click(HomeState::Connecting, beta);
  EXPECT_FALSE(picked);
  click(HomeState::Off, alpha);  // the current card does not react
  EXPECT_FALSE(picked);
  click(HomeState::Problem, beta);
  EXPECT_EQ(picked, "b");
}

TEST_F(HomeClickTest, MoreTileAndListClose) {
  ImVec2 more(728, 50), empty(100, 500);
  click(HomeState::Off, more);
  EXPECT_TRUE(open);
  click(HomeState::Off, more);  // the toggle closes it, no reopen in the same frame
  EXPECT_FALSE(open);
  click(HomeState::Off, more);
  ASSERT_TRUE(open);
  click(HomeState::Off, empty);
  EXPECT_FALSE(open);
}

TEST_F(HomeClickTest, ListRowsPickPlayableGamesOnly) {
  open = true;
  draw(HomeState::Off, {-1, -1}, false);  // lay the list out once
  // The list stands at left 400, top 88; heading then rows 46 high, 6 apart.
  float first_row = 88 + 12 + ImGui::GetFontSize() + 6;
  ImVec2 row_b(500, first_row + 52 + 23);
  click(HomeState::On, row_b);
  EXPECT_FALSE(picked);
  EXPECT_TRUE(open);
  click(HomeState::Off, row_b);
  EXPECT_EQ(picked, "b");
  EXPECT_FALSE(open);
}

TEST_F(HomeClickTest, PowerButtonClickInsideTheCircleOnly) {
  PowerAction got = PowerAction::None;
  auto press = [&](HomeState s, ImVec2 at) {
    got = PowerAction::None;
    for (bool down : {false, true, false})
      frame([&] {
        PowerAction a = draw_power_button(ImGui::GetWindowDrawList(), {300, 300}, s, false);
        if (a != PowerAction::None) got = a;
      }, at, down);
  };
  press(HomeState::Off, {300, 300});
  EXPECT_EQ(got, PowerAction::TurnOn);
  press(HomeState::Off, {356.6f, 356.6f});  // 80 from the centre, inside the square
  EXPECT_EQ(got, PowerAction::None);
  press(HomeState::On, {340, 300});
  EXPECT_EQ(got, PowerAction::Disconnect);
  press(HomeState::TurningOff, {300, 300});
  EXPECT_EQ(got, PowerAction::None);
}

TEST_F(HomeClickTest, PowerButtonPressedFromTheKeyboard) {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  enum { kEnter = 1, kSpace, kDown };
  io.KeyMap[ImGuiKey_Enter] = kEnter;
  io.KeyMap[ImGuiKey_Space] = kSpace;
  io.KeyMap[ImGuiKey_DownArrow] = kDown;
  PowerAction got = PowerAction::None;
  auto key = [&](int k, HomeState s) {
    got = PowerAction::None;
    for (bool down : {true, false, false}) {
      std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);  // as the backend does
      io.KeysDown[k] = down;
      enter_presses_like_space();
      frame([&] {
        PowerAction a = draw_power_button(ImGui::GetWindowDrawList(), {300, 300}, s, false);
        if (a != PowerAction::None) got = a;
      });
    }
  };
  frame([] { draw_power_button(ImGui::GetWindowDrawList(), {300, 300}, HomeState::Off, false); });
  key(kDown, HomeState::Off);  // the arrow gives the button the focus
  EXPECT_EQ(got, PowerAction::None);
  key(kEnter, HomeState::Off);
  EXPECT_EQ(got, PowerAction::TurnOn) << "Enter presses the focused button";
  key(kSpace, HomeState::On);
  EXPECT_EQ(got, PowerAction::Disconnect) << "and so does Space";
}

}  // namespace
}  // namespace trelvo
