// The window's own chrome: panels, toast, title bar and the resize band.
#include <imgui.h>

#include "brand/palette.h"
#include "brand/theme.h"
#include "ui/app.h"
#include "ui/keys.h"
#include "ui/pages.h"
#include "ui/resize.h"
#include "ui/text.h"
#include "ui/title_bar.h"

namespace trelvo {
namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising above the windows drawn over it, such as
// the toast and the title bar.
constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                    ImGuiWindowFlags_NoNavFocus;

ImVec4 col(Rgba c) { return ImGui::ColorConvertU32ToFloat4(to_imgui(c)); }

// A panel without a fill shows what the frame was cleared to.
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, std::optional<Rgba> fill, std::optional<Rgba> stroke,
                 ImVec2 padding) {
  // Position and size apply to the next Begin only, so no other window may be begun in between.
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, stroke ? 1.f : 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, col(fill.value_or(BG)));
  ImGui::PushStyleColor(ImGuiCol_Border, col(stroke.value_or(LINE)));
  // Begin reads the pushed padding, rounding, border and colours, so they can be popped at once
  // and the panel's contents get the normal style. The caller must still call End.
  ImGui::Begin(id, nullptr, fill ? kPanel : kPanel | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

void draw_toast(App& app, ImVec2 display) {
  if (!app.toast) return;
  const auto shown_for = std::chrono::steady_clock::now() - app.toast->set_at;
  // Escape dismisses the toast early.
  if (shown_for > std::chrono::seconds(3) || escape_pressed()) {
    app.toast.reset();
    return;
  }
  // The frame that takes it away, also on a screen that otherwise stays still.
  app.window->request_repaint(3.05 - std::chrono::duration<double>(shown_for).count());
  // Runs after the central panel, so the cards' lower edge read here belongs to this frame.
  draw_toast_box(app.toast->text, display, home_cards_bottom());
}

// Called last in app_ui, so over the resize band its pointer replaces the one a page or the title
// bar asked for.
void edge_resize(App& app, Rect win) {
  const ImGuiIO& io = ImGui::GetIO();
  // A maximised window has no edges to drag, and the toolkit reports an invalid position when
  // there is no mouse.
  if (app.window->maximised() || !ImGui::IsMousePosValid(&io.MousePos)) return;
  auto dir = resize_direction(win, io.MousePos.x, io.MousePos.y);
  if (!dir) return;
  ImGui::SetMouseCursor(resize_cursor(*dir));
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.window->begin_resize(*dir);
}

}  // namespace

void draw_toast_box(const std::string& text, ImVec2 display, std::optional<float> cards_bottom) {
  // The 2 * 10 is the vertical window padding pushed below; change both together, or toast_bottom
  // works with a wrong height.
  float height = text_size(text, Family::Proportional, 13).y + 2 * 10;
  float bottom = toast_bottom(display.y, height, cards_bottom);
  // The pivot (0.5, 1) puts the middle of the box's lower edge on this point, so the box grows
  // upwards and to both sides as the text needs.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, bottom), ImGuiCond_Always, ImVec2(0.5f, 1.f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, col(PANEL_RAISED));
  ImGui::PushStyleColor(ImGuiCol_Border, col(LINE));
  // NoInputs lets clicks pass through to what lies under the toast.
  ImGui::Begin("##toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::PushFont(font_for(text, Family::Proportional, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, col(TEXT));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

// Normally the toast ends 24 above the window's edge. When the cards reach down to within 8 of its
// top or further, it moves to 12 above their lower edge, inside them. In a window 700 high, a
// toast of 36 ends at 676 and the limit is 632: cards ending at 640 move it to 628, cards ending
// at 600 leave it at 676.
float toast_bottom(float window_height, float toast_height, std::optional<float> cards_bottom) {
  constexpr float kClear = 8, kInside = 12;
  float bottom = window_height - 24;
  if (cards_bottom && *cards_bottom >= bottom - toast_height - kClear) bottom = *cards_bottom - kInside;
  return bottom;
}

// Draws the sidebar, the central panel, the toast and the title bar, then handles the resize band.
void app_ui(App& app) {
  ImVec2 display = ImGui::GetIO().DisplaySize;
  Rect win{0, 0, display.x, display.y};
  float left = 0;
  const PanelFocus focus = panel_focus(app.session.has_value());
  // Signed out there is no sidebar: `left` stays 0 and the central panel takes the full width.
  if (app.session) {
    // The focus request must come before the panel's Begin, and take_keyboard after it, inside the
    // panel.
    if (focus.panel == Panel::Sidebar) ImGui::SetNextWindowFocus();
    begin_panel("##sidebar", ImVec2(0, 0), ImVec2(200, display.y), DEEP, SIDEBAR, ImVec2(14, 20));
    if (focus.panel == Panel::Sidebar) take_keyboard(focus);
    draw_sidebar(app);
    ImGui::End();
    left = 200;
  }
  // The toolkit's padding is one value per axis: 24 at the bottom, and 16 more at the top.
  // The central panel's fill is the frame's clear (the runner clears to BG): under a software
  // renderer one full-window blend less is a third of the frame's pixel work.
  if (focus.panel == Panel::Central) ImGui::SetNextWindowFocus();
  begin_panel("##central", ImVec2(left, 0), ImVec2(display.x - left, display.y), std::nullopt, std::nullopt,
              ImVec2(28, 24));
  if (focus.panel == Panel::Central) take_keyboard(focus);
  // The toolkit adds its item spacing after this item, so that is taken off first: with a spacing
  // of 8, 8 + 8 make the 16.
  ImGui::Dummy(ImVec2(0, 16 - ImGui::GetStyle().ItemSpacing.y));
  // Cleared before the panel is drawn, so a value from an earlier frame cannot move the toast on a
  // screen without cards.
  home_cards_bottom().reset();
  draw_central_panel(app);
  ImGui::End();
  draw_toast(app, display);

  // The three caption buttons sit flush with the top right corner.
  Rect caption{win.right - 3 * kCaptionButtonWidth, win.top, win.right, win.top + kCaptionButtonHeight};
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(display.x, kCaptionButtonHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##titlebar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(2);
  draw_title_bar(*app.window, win, caption, app.window->maximised(), kCaptionButtonWidth, kCaptionButtonHeight);
  ImGui::End();
  edge_resize(app, win);
}

}  // namespace trelvo
