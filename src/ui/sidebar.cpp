// The sidebar of a signed-in user.
#include <imgui.h>

#include "ui/actions.h"
#include "brand/art.h"
#include "brand/focus.h"
#include "ui/pages.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

struct NavItem {
  const char* label;
  std::uint8_t page;
  IconKind icon;
};
// The array order is the order on screen, and each page number is the value that app.page is
// compared with and set to, so it must match the numbers used where pages are chosen.
constexpr NavItem kNav[] = {{"Home", 0, IconKind::Home}, {"Settings", 3, IconKind::Gear}, {"Support", 4, IconKind::Help}};

}  // namespace

void draw_sidebar(App& app) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float w = ImGui::GetContentRegionAvail().x;
  ImVec2 row = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 36));
  ImVec2 m(row.x - 2, row.y);
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(mark_texture(app.art))), m, ImVec2(m.x + 36, m.y + 36));
  ImFont* f = font(Family::Rx700, 19);
  // The title's first row: the toolkit lays one line of the font's height.
  float top = row.y + 18 - 0.47f * f->FontSize;
  paint_brand_title(dl, ImVec2(m.x + 40, top), Family::Rx700, 19);
  ImGui::Dummy(ImVec2(0, 20 - ImGui::GetStyle().ItemSpacing.y));
  // Without a session only the brand row is shown. The return comes before PushStyleVar, so the
  // style stack stays balanced.
  if (!app.session) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
  for (const NavItem& item : kNav) {
    ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + 40);
    // The label is also the ImGui ID, so two entries with the same label would clash.
    bool clicked = ImGui::InvisibleButton(item.label, ImVec2(w, 40));
    focus_mark(a, b, 10);
    bool current = app.page == item.page, hovered = ImGui::IsItemHovered();
    if (current) {
      dl->AddRectFilled(a, b, to_imgui(PANEL_RAISED), 10);
    } else if (hovered) {
      dl->AddRectFilled(a, b, to_imgui(Rgba{14, 18, 26, 128}), 10);
    }
    ImVec2 ic(a.x + 21, a.y + 20);
    paint_icon(dl, ImVec2(ic.x - 9, ic.y - 9), ImVec2(ic.x + 9, ic.y + 9), item.icon, current ? ACCENT : TEXT_MUTED);
    Family fam = current ? Family::Rx600 : Family::Proportional;
    ImVec2 ts = text_size(item.label, fam, 14);
    ImFont* lf = font(fam, 14);
    dl->AddText(lf, lf->FontSize, ImVec2(a.x + 42, a.y + 20 - ts.y / 2), to_imgui(current ? TEXT : TEXT_MUTED), item.label);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The page changes after this row is painted, so a clicked row gets its highlight in the next
    // frame.
    if (clicked) app.page = item.page;
  }
  ImGui::PopStyleVar();
  // Keeps 106 for the bottom of the sidebar. With 300 left, rest is 194 and the cursor moves down
  // 194 + 8 = 202, since the subtracted item spacing is added back by the toolkit. The 34-high
  // button then leaves 64 below it. With less than 106 left the clamp gives 0 and only the 8
  // remains.
  float rest = ImGui::GetContentRegionAvail().y - 106;
  ImGui::Dummy(ImVec2(0, std::max(0.f, std::round(rest * 32) / 32) + 8 - ImGui::GetStyle().ItemSpacing.y));
  ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + 34);
  bool out = ImGui::InvisibleButton("##logout", ImVec2(w, 34));
  focus_mark(a, b, 10);
  bool hovered = ImGui::IsItemHovered();
  if (hovered) dl->AddRectFilled(a, b, to_imgui(PANEL_RAISED), 10);
  dl->AddRect(a, b, to_imgui(hovered ? LINE_HOVER : LINE), 10);
  ImVec2 ts = text_size("Log out", Family::Rx600, 13);
  ImFont* lf = font(Family::Rx600, 13);
  dl->AddText(lf, lf->FontSize, ImVec2(a.x + (w - ts.x) / 2, a.y + 17 - ts.y / 2), to_imgui(hovered ? TEXT : TEXT_SOFT), "Log out");
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (out) log_out(app);
}

}  // namespace trelvo
