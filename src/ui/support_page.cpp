// The Support page: quick fixes, the Discord card and "Copy support info".
#include "ui/support_page.h"

#include <imgui.h>

#include <cctype>
#include <cmath>

#include "brand/focus.h"
#include "core/log.h"
#include "platform/spawn.h"
#include "platform/sys.h"
#include "ui/settings_page.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {

// The array order is the order on screen, and the index is what app.open_quick_fix holds.
const std::array<QuickFix, 3> kQuickFixes = {{
    {"My ping is still high", "Check that the right game is selected and Trelvo is ON before the match starts."},
    {"The game won't connect", "Turn Trelvo OFF and ON again. If it still fails, restart the game."},
    {"My antivirus shows a warning", "Trelvo needs network access to work. You can safely allow it."},
}};

namespace {

void line_across(float w) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  auto snap = [](float v) { return std::round(v * 32) / 32; };
  dl->AddLine(ImVec2(snap(p.x), snap(p.y)), ImVec2(snap(p.x + w), snap(p.y)), to_imgui(LINE), 1);
  // A line on the draw list takes no space in the layout, so this item reserves its height.
  ImGui::Dummy(ImVec2(0, 1));
}

// A card: content on the front channel, the box painted behind once its height is known.
template <class Body>
void card(float margin_bottom, Body body) {
  ImVec2 min = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // One draw list can't be split twice at the same time, so a body must not draw another card
  // inside this one.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The bottom margin also picks the top padding: a margin of 18 gives 18, and any other value,
  // such as the 8 of the quick fixes, gives 14.
  ImGui::SetCursorScreenPos(ImVec2(min.x + 18, min.y + (margin_bottom == 18 ? 18 : 14)));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 36);
  // An item without height that stretches the group to the full inner width, even when the body's
  // content is narrower.
  ImGui::Dummy(ImVec2(width - 36, 0));
  body(width - 36);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so this is the lower edge of all the body
  // drew. A group ending at 300 with a margin of 18 gives 318.
  float bottom = ImGui::GetItemRectMax().y + margin_bottom;
  // The box is painted later but on channel 0, which the merge puts beneath the content on channel
  // 1.
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(min, ImVec2(min.x + width, bottom), to_imgui(PANEL), 12);
  dl->AddRect(min, ImVec2(min.x + width, bottom), to_imgui(LINE), 12, 0, 1);
  dl->ChannelsMerge();
  // Moves past the margin, which the group didn't include, and lets an empty item there tell the
  // parent how far the card reaches.
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
}

void row_card_head(IconKind icon, const char* title, std::string_view help, float width) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  paint_icon(ImGui::GetWindowDrawList(), p, ImVec2(p.x + 18, p.y + 18), icon, ACCENT);
  // The icon is only painted and doesn't move the cursor, so the title is set 26 to the right: 18
  // for the icon and 8 for the gap.
  ImGui::SetCursorScreenPos(ImVec2(p.x + 26, p.y));
  label(title, Family::Rx600, 16, TEXT);
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  label_within(help, Family::Proportional, 13, TEXT_MUTED, width);
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
}

void draw_quick_fixes(App& app, float width) {
  label("QUICK FIXES", Family::Rx600, 12, TEXT_MUTED);
  ImGui::Dummy(ImVec2(0, 2));
  // Each row compares with this copy, so a click doesn't change which answer is open halfway
  // through the list; the new choice shows in the next frame.
  const std::optional<std::size_t> before = app.open_quick_fix;
  for (std::size_t i = 0; i < kQuickFixes.size(); ++i) {
    if (i > 0) line_across(width);
    // An empty optional equals no index, so nothing is open then, not even row 0.
    bool open = before == i;
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The buttons share the name "fix", so the row number is what keeps their IDs apart.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("fix", ImVec2(width, 38))) app.open_quick_fix = after_quick_fix_click(before, i);
    focus_mark(p, ImVec2(p.x + width, p.y + 38), 6, 1);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 ts = text_size(kQuickFixes[i].question, Family::Rx500, 14);
    dl->AddText(font(Family::Rx500, 14), 14, ImVec2(p.x, p.y + (38 - ts.y) / 2), to_imgui(TEXT),
                kQuickFixes[i].question);
    float cy = p.y + 19;
    paint_icon(dl, ImVec2(p.x + width - 18, cy - 9), ImVec2(p.x + width, cy + 9),
               open ? IconKind::ChevronDown : IconKind::ChevronRight, TEXT_MUTED);
    if (open) {
      label_within(kQuickFixes[i].answer, Family::Proportional, 12.5f, TEXT_MUTED, width);
      ImGui::Dummy(ImVec2(0, 6));
    }
  }
  ImGui::Dummy(ImVec2(0, 4));
}

void draw_discord_card(App& app) {
  const std::string& url = app.links.discord_url;
  LinkAction action = discord_link_action(url, is_elevated());
  if (action == LinkAction::Hide) return;
  card(18, [&](float width) {
    row_card_head(IconKind::Chat, "Talk to us on Discord", "Ask a question or tell us about a problem.", width);
    if (action == LinkAction::Open) {
      // The browser is started only on a click, and the warning is logged only when that start
      // fails.
      if (primary_button("Open Discord", true, width, 42, true) && !open_in_browser(url))
        log_warn("ui", "the browser could not be started for the Discord address");
    } else {
      // A browser is never started as root; the address is there to copy.
      label("Open this address in your browser:", Family::Proportional, 13, TEXT_SOFT);
      label_within(url, Family::Monospace, 13, ACCENT, width);
      if (primary_button("Copy address", false, width, 42, true)) {
        ImGui::SetClipboardText(url.c_str());
        set_toast(app, "Address copied.");
      }
    }
  });
  ImGui::Dummy(ImVec2(0, 16 - ImGui::GetStyle().ItemSpacing.y));
}

}  // namespace

std::optional<std::size_t> after_quick_fix_click(std::optional<std::size_t> open, std::size_t clicked) {
  if (open == clicked) return std::nullopt;
  return clicked;
}

bool is_https_address(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The scheme alone is refused here, which also ensures that the character read after it below
  // exists.
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  // Refuses the space, the control characters and DEL. The cast makes bytes from 0x80 up count as
  // large numbers, so non-ASCII text isn't refused.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  char first = url[scheme.size()];
  return first != '/' && first != '?' && first != '#' && first != '@' && first != ':';
}

LinkAction discord_link_action(std::string_view url, bool running_as_root) {
  // The address is tested before the elevation, so a bad one is hidden from a root window as well.
  if (!is_https_address(url)) return LinkAction::Hide;
  return running_as_root ? LinkAction::ShowToCopy : LinkAction::Open;
}

bool open_in_browser(const std::string& url) {
  // Tests the address and the elevation itself, so the rule holds for callers that didn't go
  // through discord_link_action.
  if (!is_https_address(url) || is_elevated()) return false;
  auto child = Child::start({"xdg-open", url});
  if (!child) return false;
  (*child).detach();
  // True means that the process was started; it is detached and its result isn't waited for, so a
  // page that fails to open goes unnoticed here.
  return true;
}

SupportReportInput support_report_input(const App& app) {
  SupportReportInput in;
  // The link's own answer comes first, and the App's flag is used only when there is no link.
  in.elevated = app.link ? app.link->elevated() : app.elevated;
  in.worker_connected = app.link && app.link->worker_connected();
  in.state = app.engine_state;
  if (app.game_process) in.game_process = std::pair(app.game_process->pid, app.game_process->exe_name);
  in.game_udp_endpoints = app.game_udp_endpoints;
  in.relays = app.settings.relays;
  // This assignment replaces the whole list, so it must come before the typed passwords are
  // appended.
  if (app.session) in.secrets = {app.session->access_token, app.session->refresh_token};
  // Passwords still held in the form count as secrets too, with or without a session. Empty fields
  // add nothing.
  for (const std::string* typed : {&app.password, &app.confirm_password})
    if (!typed->empty()) in.secrets.push_back(*typed);
  collect_system_inputs(in);
  return in;
}

void draw_support_page(App& app) {
  bool copy = false;
  label("Support", Family::Rx600, 22, TEXT);
  label("Most problems are fixed in a minute. We're here if you need us.", Family::Proportional, 14, TEXT_MUTED);
  ImGui::Dummy(ImVec2(0, 12));
  // EndTable may be called only when BeginTable returned true. When it returns false, copy stays
  // false and nothing more happens.
  if (ImGui::BeginTable("support_columns", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    card(8, [&](float width) { draw_quick_fixes(app, width); });
    ImGui::TableNextColumn();
    draw_discord_card(app);
    card(18, [&](float width) {
      row_card_head(IconKind::Copy, "Copy support info",
                    "Copies a short report (app version, game, recent ping) so we can help faster. Paste it in "
                    "your message to us.",
                    width);
      copy = primary_button("Copy support info", false, width, 42, true);
    });
    ImGui::EndTable();
  }
  // The report is built after the table is closed, and only on a click, so the system inputs
  // aren't collected in every frame.
  if (copy) {
    std::string report = build_support_report(support_report_input(app));
    ImGui::SetClipboardText(report.c_str());
    set_toast(app, "Copied. Paste it in your message to us.");
  }
}

}  // namespace trelvo
