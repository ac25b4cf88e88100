// The Settings page. Drawing only collects requests; they are carried out after the columns.
#include "ui/settings_page.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cctype>
#include <cmath>
#include <functional>

#include "account/jobs.h"
#include "brand/toggle.h"
#include "ui/pages.h"
#include "ui/sign_in.h"
#include "ui/text.h"
#include "ui/widgets.h"
#include "update/update.h"

namespace trelvo {
namespace {

constexpr const char* kIdleHelp = "Trelvo updates itself when it's OFF.";

// The inner width of the section being drawn (rows and separators span it).
float g_inner_width = 0;

void separator_line() {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = g_inner_width;
  // Rounds to the nearest 1/32 of a point: 10.01 becomes 10.0.
  auto snap = [](float v) { return std::round(v * 32) / 32; };
  dl->AddLine(ImVec2(snap(p.x), snap(p.y)), ImVec2(snap(p.x + w), snap(p.y)), to_imgui(LINE), 1);
  // Drawing into the draw list doesn't move the cursor, so this reserves the line's height in the
  // layout.
  ImGui::Dummy(ImVec2(0, 1));
}

// A title with an optional help line at the left, the control at the right edge.
void settings_row(const char* title, std::string_view help, float control_w, float control_h,
                  const std::function<void()>& control) {
  // Measures the text first, then centres text and control on the taller of the two. The control
  // runs before this returns, so callers may capture locals by reference.
  ImGui::Dummy(ImVec2(0, 6));
  ImVec2 start = ImGui::GetCursorScreenPos();
  float w = g_inner_width;
  float text_h = text_size(title, Family::Proportional, 14).y;
  // Keeps a gap of 16 before the control: a row of 300 with a control of 110 leaves 174 for text.
  // The floor of 40 stops a wide control from squeezing the wrap width to nothing.
  float text_w = std::max(40.0f, w - control_w - 16);
  if (!help.empty()) text_h += 2 + height_within(help, Family::Proportional, 12, text_w);
  float row_h = std::max(text_h, control_h);
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row_h - text_h) / 2));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  label(title, Family::Proportional, 14, TEXT);
  if (!help.empty()) label_within(help, Family::Proportional, 12, TEXT_MUTED, text_w);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // The text as drawn may end lower than measured. Growing the row here keeps the control centred
  // and the next row clear of it.
  row_h = std::max(row_h, ImGui::GetItemRectMax().y - start.y);
  ImGui::SetCursorScreenPos(ImVec2(start.x + w - control_w, start.y + (row_h - control_h) / 2));
  ImGui::BeginGroup();
  control();
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_h));
  ImGui::Dummy(ImVec2(0, 6));
}

// A boxed section: content on the front channel, the box painted behind once its height is known.
struct Section {
  ImVec2 min;
  float width;
};

// Each call needs its end_section, which closes the group, the item width and the channel split
// opened here. Sections can't nest: a draw list takes one split at a time, and g_inner_width is
// shared.
Section begin_section(const char* name) {
  Section sec{ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x};
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(sec.min.x + 18, sec.min.y + 14));
  ImGui::BeginGroup();
  // The padding of 18 on both sides: a box 400 wide leaves 364 for rows.
  g_inner_width = sec.width - 36;
  ImGui::PushItemWidth(g_inner_width);
  ImGui::Dummy(ImVec2(sec.width - 36, 0));
  std::string caps = name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  label(caps, Family::Rx600, 12, TEXT_MUTED);
  ImGui::Dummy(ImVec2(0, 2));
  return sec;
}

void end_section(const Section& sec) {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Must directly follow EndGroup, while the group is still the last item and its rectangle tells
  // how tall the content became.
  float bottom = ImGui::GetItemRectMax().y + 8;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Channel 0 is merged beneath channel 1, so the box painted now lies behind content drawn
  // earlier.
  dl->ChannelsSetCurrent(0);
  ImVec2 max(sec.min.x + sec.width, bottom);
  dl->AddRectFilled(sec.min, max, to_imgui(PANEL), 12);
  dl->AddRect(sec.min, max, to_imgui(LINE), 12, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(sec.min.x, bottom));
  ImGui::Dummy(ImVec2(sec.width, 0));
}

// The switches change the settings directly; the request only records that something changed. With
// |= the second switch can't clear what the first one reported.
void draw_general_section(Settings& s, SettingsRequests& rq) {
  Section sec = begin_section("General");
  settings_row("Close button keeps Trelvo in the tray", "Right-click the tray icon to quit.", 44, 24,
               [&] { rq.save |= toggle_switch("close_to_tray", s.close_to_tray); });
  separator_line();
  settings_row("Extra protection against lost packets", "Sends your game data three ways at once. Uses more data.",
               44, 24, [&] { rq.save |= toggle_switch("duplicate", s.duplicate); });
  end_section(sec);
}

void draw_account_section(const std::optional<Auth>& session, SettingsRequests& rq) {
  Section sec = begin_section("Account");
  std::string email = session ? session->email : std::string();
  float ew = text_size(email, Family::Proportional, 13).x;
  // The height comes from a fixed sample, so the row is equally tall with an empty email.
  settings_row("Signed in as", "", ew, text_size("Ag", Family::Proportional, 13).y,
               [&] { label(email, Family::Proportional, 13, TEXT_SOFT); });
  separator_line();
  settings_row("Your account", "", 110, 32, [&] { rq.sign_out |= primary_button("Sign out", false, 110, 32, true); });
  end_section(sec);
}

void draw_about_section(const UpdateRow& row, const Manifest* manifest, SettingsRequests& rq) {
  Section sec = begin_section("About");
  settings_row("Version", "", text_size(kRunningVersion, Family::Num, 13).x, text_size("0", Family::Num, 13).y,
               [&] { label(kRunningVersion, Family::Num, 13, TEXT_MUTED); });
  if (row.shown) {
    separator_line();
    // A text 100 wide gives a button of 132; anything up to 88 wide gets the minimum of 120.
    float bw = std::max(120.0f, text_size(row.button, Family::Proportional, 14).x + 32);
    float sw = row.spinner ? 28.0f : 0.0f;
    settings_row("Updates", row.help, bw + sw, 32, [&] {
      if (row.spinner) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        // The angle comes from the clock at 6 radians a second, nearly one turn, so the speed
        // doesn't depend on the frame rate.
        float t = static_cast<float>(ImGui::GetTime()) * 6;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PathArcTo(ImVec2(p.x + 10, p.y + 16), 8, t, t + 4.5f, 24);
        dl->PathStroke(to_imgui(ACCENT), 0, 2);
        ImGui::Dummy(ImVec2(sw, 32));
        ImGui::SameLine(0, 0);
      }
      bool clicked = primary_button(row.button, row.primary, bw, 32, row.enabled);
      // The manifest decides what a click means, so one click asks for a check or a download,
      // never both.
      if (clicked && !manifest) rq.check_update = true;
      if (clicked && manifest) rq.download = *manifest;
    });
  }
  end_section(sec);
}

}  // namespace

void label_within(std::string_view text, Family family, float size, Rgba colour, float width) {
  note_text(text);
  ImGui::PushFont(font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, imcol(colour));
  // The wrap position is relative to the window, not to the cursor, hence the sum.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Must use the same font, size and wrap width as label_within, or settings_row reserves the wrong
// height.
float height_within(std::string_view text, Family family, float size, float width) {
  ImFont* f = font(family, size);
  return f->CalcTextSizeA(f->FontSize, 1e9f, width, text.data(), text.data() + text.size()).y;
}

// An address of nothing but spaces comes back empty, which hides the update row.
std::string trimmed_update_url(const Settings& settings) {
  std::string_view u = settings.update_url;
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.remove_prefix(1);
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.remove_suffix(1);
  return std::string(u);
}

UpdateRow update_row(const Settings& settings, const std::set<std::string>& jobs, const Manifest* manifest,
                     const std::string& status, EngineStatus::Kind engine) {
  UpdateRow row;
  row.shown = !trimmed_update_url(settings).empty();
  row.help = status.empty() ? kIdleHelp : status;
  bool busy = jobs.contains("update");
  row.spinner = busy;
  if (manifest) {
    row.button = fmt::format("Install {}", manifest->version);
    row.primary = true;
    // Installing needs the engine off, while checking doesn't. carry_out_settings tests the same
    // conditions again before it starts a job.
    row.enabled = !busy && engine == EngineStatus::Kind::Off;
  } else {
    row.button = "Check now";
    row.enabled = !busy;
  }
  return row;
}

void carry_out_settings(App& app, const SettingsRequests& rq) {
  if (rq.save) save_settings(app);
  bool busy = app.jobs_in_flight.contains("update");
  auto start = [&app](std::function<void()> body) {
    // Marks the job as running before it starts; if it can't start, the mark is removed so the
    // button works again.
    app.jobs_in_flight.insert("update");
    if (app.spawn ? app.spawn(std::move(body)) : spawn_job(std::move(body))) return;
    app.jobs_in_flight.erase("update");
    app.update_status = std::string(kJobStartFailure);
  };
  if (rq.check_update && !busy) {
    // Drops the earlier find, so the button stops offering a version while a new check is running.
    app.update_manifest.reset();
    // The job owns copies of the sender and the address, since the settings may change while it
    // runs.
    start([tx = app.jobs_tx, url = trimmed_update_url(app.settings)]() mutable {
      check_for_update(std::move(tx), std::move(url));
    });
    // Keeps a download in the same batch of requests from starting beside the check.
    busy = true;
  }
  if (rq.download && !busy && app.engine_state.status.kind == EngineStatus::Kind::Off) {
    // Set before the start, which replaces it with the failure text when no job could be started.
    app.update_status = "Downloading and checking the update\u2026";
    start([tx = app.jobs_tx, m = *rq.download]() mutable { download_update(std::move(tx), std::move(m)); });
  }
  if (rq.sign_out) log_out(app);
}

void draw_settings_page(App& app) {
  SettingsRequests rq;
  label("Settings", Family::Rx600, 22, TEXT);
  ImGui::Dummy(ImVec2(0, 12));
  // Valid only until carry_out_settings runs, since a check resets the manifest it points to.
  // Everything that reads it is drawn before that.
  const Manifest* manifest = app.update_manifest.get();
  UpdateRow row = update_row(app.settings, app.jobs_in_flight, manifest, app.update_status,
                             app.engine_state.status.kind);
  // Frames are drawn only on demand, so the arc would stand still without this request for about
  // 30 a second.
  if (row.spinner && app.window) app.window->request_repaint(1.0 / 30);  // the spinner turns
  if (ImGui::BeginTable("settings_columns", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    draw_general_section(app.settings, rq);
    ImGui::TableNextColumn();
    draw_account_section(app.session, rq);
    ImGui::Dummy(ImVec2(0, 32 - 2 * ImGui::GetStyle().ItemSpacing.y));  // item spacing 16, then 16 more
    draw_about_section(row, manifest, rq);
    ImGui::EndTable();
  }
  carry_out_settings(app, rq);
}

}  // namespace trelvo
