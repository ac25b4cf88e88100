#pragma once
// The Settings page: General switches, Account, and About with the self-update row.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/auth.h"
#include "account/messages.h"
#include "core/settings.h"
#include "engine/engine_state.h"
#include "brand/theme.h"
#include "ui/app.h"

namespace trelvo {

// The pages' state that the App does not hold yet; kept on the GUI thread only.
struct PagesState {
  std::optional<Manifest> update_manifest;  // a newer version found by the last check
  std::string update_status;                // the last update message, may be empty
  std::optional<std::size_t> open_quick_fix;
  EngineStatus::Kind engine = EngineStatus::Kind::Off;  // the status of the engine state copy
};
PagesState& pages_state();

// What the user asked for on the Settings page in one frame.
struct SettingsRequests {
  bool save = false;
  bool check_update = false;
  std::optional<Manifest> download;
  bool sign_out = false;
};

// What the About section's Updates row shows.
struct UpdateRow {
  bool shown = false;
  std::string help;
  std::string button;  // "Check now" or "Install {version}"
  bool primary = false;
  bool enabled = false;
  bool spinner = false;
};
UpdateRow update_row(const Settings& settings, const std::set<std::string>& jobs,
                     const std::optional<Manifest>& manifest, const std::string& status, EngineStatus::Kind engine);

// Carries the requests out in the order save, check, download, sign out.
void carry_out_settings(App& app, PagesState& pages, const SettingsRequests& rq);

// Texts of the job results, for the results pump.
void apply_update_check(std::set<std::string>& jobs, PagesState& pages, const UiMsg::UpdateCheck& msg);

std::string trimmed_update_url(const Settings& settings);

// A label wrapped at `width` from the cursor, and the height it takes.
void label_within(std::string_view text, Family family, float size, Rgba colour, float width);
float height_within(std::string_view text, Family family, float size, float width);

void draw_settings_page(App& app);

}  // namespace trelvo
