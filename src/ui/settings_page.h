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
UpdateRow update_row(const Settings& settings, const std::set<std::string>& jobs, const Manifest* manifest,
                     const std::string& status, EngineStatus::Kind engine);

// Carries the requests out in the order save, check, download, sign out. A job thread that
// cannot start leaves no "update" job in flight and says so in the Updates row.
void carry_out_settings(App& app, const SettingsRequests& rq);

std::string trimmed_update_url(const Settings& settings);

// A label wrapped at `width` from the cursor, and the height it takes.
void label_within(std::string_view text, Family family, float size, Rgba colour, float width);
float height_within(std::string_view text, Family family, float size, float width);

void draw_settings_page(App& app);

}  // namespace trelvo
