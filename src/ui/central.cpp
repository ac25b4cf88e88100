// The central panel: the banner, then the turning-off overlay, the signed-out screens or a page.
#include <imgui.h>

#include <cmath>

#include "ui/keys.h"
#include "ui/pages.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

Rgba banner_fill(Rgba c) {
  auto m = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255.0, v * 0.14 + 0.5)); };
  return {m(c.r), m(c.g), m(c.b), m(c.a)};
}

// Needs app.banner to hold a text; draw_central_panel checks that first.
void draw_banner(App& app) {
  const std::string& text = *app.banner;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = ImGui::GetContentRegionAvail().x;
  // The taller of text and button sets the row, and the box adds 10 above and 10 below it.
  float row = std::max(text_size(text, Family::Proportional, 13).y, ImGui::GetFrameHeight());
  ImVec2 q(p.x + w, p.y + row + 20);
  dl->AddRectFilled(p, q, to_imgui(banner_fill(app.banner_color)), 10);
  dl->AddRect(p, q, to_imgui(app.banner_color), 10);
  float text_h = text_size(text, Family::Proportional, 13).y;
  ImGui::SetCursorScreenPos(ImVec2(p.x + 14, p.y + 10 + (row - text_h) / 2));
  label(text, Family::Proportional, 13, TEXT);
  bool repair = text.find("Repair") != std::string::npos;
  float dismiss_w = ImGui::CalcTextSize("Dismiss").x + 2 * ImGui::GetStyle().FramePadding.x;
  float x = q.x - 14 - dismiss_w;
  ImGui::SetCursorScreenPos(ImVec2(x, p.y + 10));
  bool dismiss = ImGui::Button("Dismiss");
  if (repair) {
    float repair_w = ImGui::CalcTextSize("Repair").x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorScreenPos(ImVec2(x - ImGui::GetStyle().ItemSpacing.x - repair_w, p.y + 10));
    // Repair starts the network helper, whose start removes the routes left behind.
    if (ImGui::Button("Repair")) {
      // Without a link the button only dismisses the banner.
      if (app.link) app.link->start_worker_launch();
      dismiss = true;
    }
  }
  // The content that follows starts 12 under the box; the empty item makes the toolkit count the
  // moved cursor as laid-out space.
  ImGui::SetCursorScreenPos(ImVec2(p.x, q.y + 12));
  ImGui::Dummy(ImVec2(0, 0));
  // Must stay last: `text` refers to the string inside app.banner.
  if (dismiss) app.banner.reset();
}

// Settings and Support: a centred column at most 1200 wide, scrolling vertically.
void draw_page_column(App& app) {
  // Rounds to 1/32 pixel. Both edges are snapped before they are subtracted, so left + w lands
  // exactly on the snapped right edge.
  auto snap = [](float v) { return std::round(v * 32) / 32; };
  ImVec2 p = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
  float left = snap(p.x), top = snap(p.y), w = snap(p.x + avail.x) - left, h = snap(p.y + avail.y) - top;
  float cw = std::min(w, 1200.f);
  ImGui::SetCursorScreenPos(ImVec2(left + (w - cw) / 2, top));
  ImGui::BeginChild("##page", ImVec2(cw, h), false, ImGuiWindowFlags_NoBackground);
  keyboard_into_child();
  // Page 0 never gets here, and every other value than 3 shows Support.
  if (app.page == 3) {
    draw_settings_page(app);
  } else {
    draw_support_page(app);
  }
  ImGui::EndChild();
}

}  // namespace

// The order sets the priority: a quit under way hides even the signed-out screens, and no page is
// drawn without a session. The banner stays above all of them.
void draw_central_panel(App& app) {
  if (app.banner) draw_banner(app);
  if (app.quit_started) {
    draw_turning_off_overlay();
  } else if (!app.session) {
    draw_signed_out(app);
  } else if (app.page == 0) {
    draw_home_page(app);
  } else {
    draw_page_column(app);
  }
}

}  // namespace trelvo
