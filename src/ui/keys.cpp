#include "ui/keys.h"

#include <imgui_internal.h>

#include <cstring>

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

}  // namespace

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
