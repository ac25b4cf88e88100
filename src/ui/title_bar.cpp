/*
 * Draws the window's drag strip and three caption buttons and turns clicks on them into
 * WindowControl calls. The strip is handled first, then each button gets its hit area, hover fill,
 * glyph and action in turn. One static flag lasts between frames and limits a press to one drag
 * start.
 */
#include "ui/title_bar.h"

#include <imgui.h>

#include "brand/palette.h"

namespace trelvo {
namespace {

// A straight 1-point stroke over the pixels x0..x1, y0..y1 (inclusive) as a filled box: exactly
// those pixels, at full strength.
void pixels(ImDrawList* dl, float x0, float y0, float x1, float y1, ImU32 col) {
  // The far corner of a filled box is exclusive, so 1 is added: x from 118 to 128 covers 11
  // pixels.
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1 + 1, y1 + 1), col);
}

void draw_glyph(ImDrawList* dl, int i, ImVec2 c, bool maximised, ImU32 col) {
  // Dropping the fraction puts the strokes on whole pixels; 123.5 becomes 123.
  c = ImVec2(static_cast<float>(static_cast<int>(c.x)), static_cast<float>(static_cast<int>(c.y)));
  switch (i) {
    case 0:
      pixels(dl, c.x - 5, c.y, c.x + 5, c.y, col);
      break;
    case 1:
      if (!maximised) {
        dl->AddRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 6, c.y + 6), col, 0, 0, 1);
      } else {
        // The front box covers 9 by 9 pixels; the two strokes below show the top and right edges
        // of an equal box behind it, 2 pixels right and up.
        dl->AddRect(ImVec2(c.x - 5, c.y - 3), ImVec2(c.x + 4, c.y + 6), col, 0, 0, 1);
        pixels(dl, c.x - 3, c.y - 5, c.x + 5, c.y - 5, col);
        pixels(dl, c.x + 5, c.y - 5, c.x + 5, c.y + 3, col);
      }
      break;
    default:
      // The toolkit puts line ends on pixel centres itself.
      dl->AddLine(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), col, 1);
      dl->AddLine(ImVec2(c.x + 5, c.y - 5), ImVec2(c.x - 5, c.y + 5), col, 1);
      break;
  }
}

}  // namespace

void draw_title_bar(WindowControl& window, Rect win, Rect caption, bool maximised, float bw, float bh) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  static bool drag_started = false;
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) drag_started = false;
  // Drag strip: double click toggles maximised, a drag moves the window.
  ImGui::SetCursorScreenPos(ImVec2(win.left, win.top));
  float strip_w = caption.left - win.left;
  // The toolkit does not accept an invisible button of zero width, so no strip is made when the
  // buttons leave no room.
  if (strip_w > 0) {
    ImGui::InvisibleButton("##drag", ImVec2(strip_w, kDragStripHeight));
    if (ImGui::IsItemHovered() && window.double_clicked()) {
      window.set_maximised(!maximised);
    } else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f) && !drag_started) {
      drag_started = true;  // one start per press: the window follows the pointer until release
      window.start_drag();
    }
  }
  static const char* const kHover[] = {"Minimize", "Maximize", "Close"};
  for (int i = 0; i < 3; ++i) {
    ImVec2 a(caption.left + bw * i, caption.top), b(a.x + bw, a.y + bh);
    ImGui::SetCursorScreenPos(a);
    // The three buttons share one label, so the index on the id stack is what tells them apart.
    ImGui::PushID("caption");
    ImGui::PushID(i);
    bool clicked = ImGui::InvisibleButton("##btn", ImVec2(bw, bh));
    ImGui::PopID();
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    // The fill goes in before the glyph, which would be hidden under it otherwise.
    if (hovered) dl->AddRectFilled(a, b, to_imgui(i == 2 ? rgb(0xe81123) : PANEL_RAISED));
    ImU32 col = to_imgui(i == 2 && hovered ? WHITE : TEXT_SOFT);
    draw_glyph(dl, i, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), maximised, col);
    if (hovered) ImGui::SetTooltip("%s", i == 1 && maximised ? "Restore" : kHover[i]);
    if (clicked) {
      if (i == 0) window.set_minimised(true);
      if (i == 1) window.set_maximised(!maximised);
      if (i == 2) window.close();
    }
  }
}

}  // namespace trelvo
