// Key strokes that reach the window between two frames, as a slow frame sees them: each stroke
// still presses the focused switch once.
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <vector>

#include "brand/toggle.h"
#include "imgui_fixture.h"
#include "ui/keys.h"

namespace trelvo {
namespace {

struct Ev {
  int key;
  bool down;
};
constexpr int kSpace = GLFW_KEY_SPACE, kEnter = GLFW_KEY_ENTER;

class Keys : public testing::ImGuiFixture {
 protected:
  void SetUp() override {
    ImGuiFixture::SetUp();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Space] = kSpace;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    frame([] {
      bool v = false;
      toggle_switch("switch", v);
      ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
      GImGui->NavDisableHighlight = false;
    });
  }

  // One frame after a batch of events: the backend has set each key's latest state.
  void frame_after(const std::vector<Ev>& batch) {
    for (const Ev& e : batch) {
      ImGui::GetIO().KeysDown[e.key] = e.down;
      queue_key_event(e.key, e.down);
    }
    std::vector<int> held = hold_quick_keys();
    enter_presses_like_space();
    frame([&] { presses += toggle_switch("switch", value); });
    release_held_keys(held);
  }

  bool value = false;
  int presses = 0;
};

TEST_F(Keys, EachStrokePressesOnceHoweverTheFramesFall) {
  struct Case {
    const char* name;
    std::vector<std::vector<Ev>> batches;
    int want;
  };
  const std::vector<Case> cases = {
      {"one stroke", {{{kSpace, true}, {kSpace, false}}}, 1},
      {"Space, then Enter in the next frame", {{{kSpace, true}, {kSpace, false}}, {{kEnter, true}, {kEnter, false}}}, 2},
      {"Space let go with Enter", {{{kSpace, true}}, {{kSpace, false}, {kEnter, true}, {kEnter, false}}}, 2},
      {"two strokes in one frame", {{{kSpace, true}, {kSpace, false}, {kSpace, true}, {kSpace, false}}}, 2},
      {"Enter held, then let go", {{{kEnter, true}}, {}, {}, {{kEnter, false}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presses = 0;
    for (const auto& batch : c.batches) frame_after(batch);
    for (int i = 0; i < 4; ++i) frame_after({});  // the strokes that waited
    EXPECT_FALSE(key_events_waiting());
    EXPECT_EQ(presses, c.want);
  }
}

}  // namespace
}  // namespace trelvo
