// Key strokes that reach the window between two frames, as a slow frame sees them: each stroke
// still presses the focused switch once.
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstring>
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

// A click on a text field, Ctrl+A, Backspace and new text, all in one batch while another
// field has the keyboard, as a loaded machine delivers them: the typed characters keep their
// place after the Backspace, in the field the click chose.
class KeysIntoAField : public testing::ImGuiFixture {
 protected:
  void SetUp() override {
    ImGuiFixture::SetUp();
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    std::strcpy(name, "Lee");
    std::strcpy(email, "ana@example.com");
  }
  void key(int k, bool down) {
    ImGui::GetIO().KeysDown[k] = down;  // the backend's latest state
    queue_key_event(k, down);
  }
  // The name field above, the e-mail field 40 points below it.
  void fields_frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    std::vector<int> held = hold_quick_keys();
    frame([&] {
      ImGui::InputText("##name", name, sizeof name);
      ImGui::SetCursorScreenPos(ImVec2(100, 140));
      ImGui::InputText("##email", email, sizeof email);
    }, mouse, down);
    release_held_keys(held);
  }
  char name[64] = {}, email[64] = {};
};

// The backend's pointer and buttons as they are after a batch, then the queue's view of them.
class ClicksAmongKeys : public KeysIntoAField {
 protected:
  void click(ImVec2 at, bool down) { queue_button_event(0, down, at); }
  // A frame after a batch: the backend shows a button pressed in it as down (its own "just
  // pressed"), and otherwise as it is now.
  void batch_frame(ImVec2 mouse, bool backend_down) {
    std::vector<int> held = hold_quick_keys();
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 0.01f;
    io.MousePos = mouse;
    io.MouseDown[0] = backend_down;
    hold_queued_buttons();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    ImGui::InputText("##name", name, sizeof name);
    ImGui::SetCursorScreenPos(ImVec2(100, 140));
    ImGui::InputText("##email", email, sizeof email);
    ImGui::End();
    ImGui::Render();
    release_held_keys(held);
  }
  void settle(ImVec2 mouse) {
    for (int i = 0; i < 20 && key_events_waiting(); ++i) batch_frame(mouse, false);
    batch_frame(mouse, false);
    EXPECT_FALSE(key_events_waiting());
  }
};

// A slow frame (a font rebuild, a loaded machine) sees typing and clicks in one batch, with the
// pointer already where the last event left it: the typing still reaches the field that had
// the keyboard before a click beside the fields, and a click still chooses the field where the
// pointer was pressed, for the typing after it.
TEST_F(ClicksAmongKeys, EachGoesWhereItsTurnTakesIt) {
  const ImVec2 on_name(150, 108), on_email_end(500, 148), beside(700, 400);
  batch_frame(on_name, false);
  click(on_name, true);
  click(on_name, false);
  batch_frame(on_name, true);
  settle(on_name);
  ASSERT_NE(ImGui::GetActiveID(), 0u) << "the name field has the keyboard";

  key(GLFW_KEY_BACKSPACE, true);
  key(GLFW_KEY_BACKSPACE, false);
  queue_char_event('o');
  click(beside, true);
  click(beside, false);
  batch_frame(beside, true);
  settle(beside);
  EXPECT_STREQ(name, "Leo");
  EXPECT_EQ(ImGui::GetActiveID(), 0u) << "the click beside the fields left the name field";

  click(on_email_end, true);
  click(on_email_end, false);
  key(GLFW_KEY_BACKSPACE, true);
  key(GLFW_KEY_BACKSPACE, false);
  queue_char_event('!');
  batch_frame(beside, true);  // the pointer has moved on since
  settle(beside);
  EXPECT_STREQ(name, "Leo");
  EXPECT_STREQ(email, "ana@example.co!");
}

TEST_F(KeysIntoAField, TypedTextKeepsItsPlaceAfterTheKeysBeforeIt) {
  const ImVec2 on_name(150, 108), on_email(150, 148);
  fields_frame(on_name);
  fields_frame(on_name, true);
  fields_frame(on_name);
  ASSERT_NE(ImGui::GetActiveID(), 0u) << "the name field has the keyboard";
  key(GLFW_KEY_LEFT_CONTROL, true);
  key(GLFW_KEY_A, true);
  key(GLFW_KEY_A, false);
  key(GLFW_KEY_LEFT_CONTROL, false);
  key(GLFW_KEY_BACKSPACE, true);
  key(GLFW_KEY_BACKSPACE, false);
  for (char c : std::string("new@example.org")) queue_char_event(static_cast<unsigned char>(c));
  fields_frame(on_email, true);  // the click and its release in one batch
  for (int i = 0; i < 40 && key_events_waiting(); ++i) fields_frame(on_email);
  fields_frame(on_email);
  EXPECT_FALSE(key_events_waiting());
  EXPECT_STREQ(name, "Lee");
  EXPECT_STREQ(email, "new@example.org");
}

// Ctrl went down in one frame, and A and the release of Ctrl came together in the next: the
// A is still pressed with Ctrl, so it selects all, and Backspace empties the field.
TEST_F(KeysIntoAField, AModifierLetGoWithItsKeyStillModifiesIt) {
  const ImVec2 on_email(150, 148);
  fields_frame(on_email);
  fields_frame(on_email, true);
  fields_frame(on_email);
  key(GLFW_KEY_LEFT_CONTROL, true);
  fields_frame(on_email);
  key(GLFW_KEY_A, true);
  key(GLFW_KEY_A, false);
  key(GLFW_KEY_LEFT_CONTROL, false);
  fields_frame(on_email);
  key(GLFW_KEY_BACKSPACE, true);
  key(GLFW_KEY_BACKSPACE, false);
  for (int i = 0; i < 10; ++i) fields_frame(on_email);
  EXPECT_FALSE(key_events_waiting());
  EXPECT_STREQ(email, "");
}

}  // namespace
}  // namespace trelvo
