#include "brand/focus.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "brand/palette.h"

namespace trelvo {

void focus_mark(ImVec2 a, ImVec2 b, float rounding, float outset) {
  const ImGuiContext& g = *GImGui;
  if (!ImGui::IsItemFocused() || g.NavDisableHighlight) return;
  // Above the item's own painting, which follows this call, and inside its window's clip.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImRect clip = ImGui::GetCurrentWindowRead()->ClipRect;
  dl->PushClipRect(clip.Min, clip.Max, true);
  // Whole-pixel corners: the toolkit strokes a 1-pt rectangle on the pixel centres inside them.
  const ImVec2 p(std::floor(a.x - outset), std::floor(a.y - outset)), q(std::ceil(b.x + outset), std::ceil(b.y + outset));
  dl->AddRect(p, q, to_imgui(ACCENT), std::max(0.f, rounding + outset), 0, 1);
  dl->PopClipRect();
}

}  // namespace trelvo
