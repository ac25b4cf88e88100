#include "ui/keys.h"

#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace trelvo {
namespace {

constexpr const char* kSidebar = "##sidebar";
constexpr const char* kCentral = "##central";
constexpr const char* kAllGames = "##all-games";

bool key_down(ImGuiKey key) {
  const ImGuiIO& io = ImGui::GetIO();
  int i = io.KeyMap[key];
  return i >= 0 && i < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[i];
}

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

bool named(const ImGuiWindow* w, const char* name) { return w && std::strcmp(w->RootWindow->Name, name) == 0; }

struct KeyEvent {
  enum class Kind { Key, Char, Button } kind;
  int key;  // the key, the character's code point or the button
  bool down;
  ImVec2 pointer{};  // a button's: where the pointer was
};
std::deque<KeyEvent> g_key_events;
bool g_held_last_frame = false;  // its held keys went up after it, between two batches
// This frame's buttons that had events, taken or waiting, and where the pointer is shown.
std::map<int, bool> g_buttons;
std::optional<ImVec2> g_pointer;

}  // namespace

void queue_key_event(int key, bool down) {
  if (key >= 0 && key < IM_ARRAYSIZE(ImGui::GetIO().KeysDown)) g_key_events.push_back({KeyEvent::Kind::Key, key, down});
}

void queue_char_event(unsigned codepoint) {
  g_key_events.push_back({KeyEvent::Kind::Char, static_cast<int>(codepoint), true});
}

void queue_button_event(int button, bool down, ImVec2 pointer) {
  if (button >= 0 && button < IM_ARRAYSIZE(ImGui::GetIO().MouseDown))
    g_key_events.push_back({KeyEvent::Kind::Button, button, down, pointer});
}

bool key_events_waiting() { return !g_key_events.empty(); }

std::vector<int> hold_quick_keys() {
  ImGuiIO& io = ImGui::GetIO();
  std::map<int, bool> state, pressed;
  std::vector<int> held;
  bool let_go = std::exchange(g_held_last_frame, false), key_pressed_now = false, typed_now = false;
  bool click_now = false;
  g_buttons.clear();
  g_pointer.reset();
  using Kind = KeyEvent::Kind;
  while (!g_key_events.empty()) {
    const KeyEvent e = g_key_events.front();
    const bool typing = e.kind == Kind::Char || (e.kind == Kind::Key && e.down);
    // A text field takes a frame's characters before its keys: a character after a key
    // pressed in this frame (Backspace, say) waits for the next one. A click takes the field's
    // focus before anything is typed in that frame, so typing and a click never share one.
    if ((e.kind == Kind::Key && e.down && let_go) || (e.kind == Kind::Char && key_pressed_now) ||
        (typing && click_now) || (e.kind == Kind::Button && e.down && typed_now))
      break;
    g_key_events.pop_front();
    typed_now = typed_now || typing;
    if (e.kind == Kind::Button) {
      click_now = click_now || e.down;
      g_buttons[e.key] = e.down || g_buttons[e.key];  // a button let go after its press is held this frame
      g_pointer = e.pointer;
      continue;
    }
    if (e.kind == Kind::Char) {
      io.AddInputCharacter(static_cast<unsigned>(e.key));
      continue;
    }
    if (e.down) {
      pressed[e.key] = key_pressed_now = true;
    } else {
      let_go = true;
      // A modifier let go after the key it modifies, both in this frame, is still down for it.
      if (pressed[e.key] || key_pressed_now) {
        held.push_back(e.key);
        pressed[e.key] = true;
      }
    }
    state[e.key] = e.down || pressed[e.key];
  }
  // The toolkit's backend has already set the latest state; keys whose events wait are
  // shown as they were before them.
  for (const KeyEvent& e : g_key_events) {
    if (e.kind == Kind::Key) state.try_emplace(e.key, !e.down);
    if (e.kind != Kind::Button) continue;
    g_buttons.try_emplace(e.key, !e.down);
    if (!g_pointer) g_pointer = e.pointer;  // it went there before that button's event
  }
  for (const auto& [key, down] : state) io.KeysDown[key] = down;
  auto down = [&](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
  io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
  io.KeySuper = down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
  return held;
}

void release_held_keys(const std::vector<int>& held) {
  ImGuiIO& io = ImGui::GetIO();
  for (int key : held) io.KeysDown[key] = false;
  g_held_last_frame = !held.empty();
}

void hold_queued_buttons() {
  ImGuiIO& io = ImGui::GetIO();
  for (const auto& [button, down] : g_buttons) io.MouseDown[button] = down;
  if (g_pointer) io.MousePos = *g_pointer;
}

void enter_presses_like_space() {
  // The toolkit's Enter only starts text input; its Space presses.
  if (key_down(ImGuiKey_Enter) || key_down(ImGuiKey_KeyPadEnter))
    ImGui::GetIO().NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

PanelFocus panel_focus(bool signed_in) {
  const ImGuiContext& g = *GImGui;
  if (g.ActiveId != 0) return {};  // a press or a drag under way keeps its window
  const ImGuiWindow* w = g.NavWindow;
  const bool sidebar = signed_in && named(w, kSidebar);
  if (!sidebar && !named(w, kCentral) && !named(w, kAllGames)) return {Panel::Central, false};
  const ImGuiIO& io = ImGui::GetIO();
  if (signed_in && !named(w, kAllGames) && !io.KeyCtrl && !io.KeyAlt && key_pressed(ImGuiKey_Tab))
    return {sidebar ? Panel::Central : Panel::Sidebar, true};
  return {};
}

void take_keyboard(const PanelFocus& f) {
  if (!f.show_item) return;
  ImGuiContext& g = *GImGui;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (g.NavWindow != w) return;
  // From its first item: the item remembered may belong to a page no longer shown.
  ImGui::NavInitWindow(w, true);
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

void keyboard_into_child() {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* child = ImGui::GetCurrentWindow();
  if (g.ActiveId != 0 || g.NavWindow != child->ParentWindow || (g.NavId != 0 && g.NavId != child->ChildId)) return;
  ImGui::FocusWindow(child);
  if (g.NavId == 0) ImGui::NavInitWindow(child, false);
}

bool escape_pressed() { return key_pressed(ImGuiKey_Escape); }

}  // namespace trelvo
