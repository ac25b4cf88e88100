/*
 * Puts the application state together at start, saves its settings and shuts the engine down at
 * exit. Background jobs post their results into one channel and then wake the window, so the next
 * frame can pick them up. Start-up order matters: the channel and the catalog have to be in place
 * before the selection is restored and a saved session starts loading its account data.
 */
#include "ui/app.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>

#include "account/auth.h"
#include "account/jobs.h"
#include "account/link.h"
#include "brand/theme.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "update/update.h"
#include "ui/actions.h"
#include "ui/pages.h"
#include "ui/runner.h"
#include "update/update.h"
#include "worker/engine_link.h"

#include <utility>

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";

// No value and an unknown value both give page 0.
std::uint8_t start_page(const std::optional<std::string>& value) {
  if (value == "settings") return 3;
  if (value == "log") return 4;
  return 0;
}

}  // namespace

Result<std::unique_ptr<App>> new_app(const std::optional<std::string>& recovery_message,
                                     const std::optional<std::string>& start) {
  TRELVO_TRY(install_fonts());
  apply_theme();
  apply_text_styles();
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  auto app = std::make_unique<App>();
  // A job's result reaches the pump at the next frame: the job wakes the window when done.
  app->spawn = [](std::function<void()> body) {
    // The wake comes after the body, so what the job posted is already queued when the frame runs.
    return spawn_job([body = std::move(body)] {
      body();
      wake_toolkit();
    });
  };
  set_link_news(wake_toolkit);
  app->link_watch = watch_file(pending_login_path(), wake_toolkit);
  app->settings = store_load_settings(home_dir() / "user-settings.json").value_or(default_settings());
  // Only a limit of exactly 5.0 is raised to 20.0; 4.0 or 6.0 stays as saved.
  if (app->settings.max_loss_pct == 5.0) app->settings.max_loss_pct = 20.0;
  app->page = start_page(start);
  // Must precede the session load at the end, which copies this sender into its job.
  auto [tx, rx] = make_channel<UiMsg>();
  app->jobs_tx = std::move(tx);
  app->jobs_rx = std::move(rx);
  app->banner = recovery_message;
  app->banner_color = AMBER;
  app->link = wrap_engine_link(new_engine_link(app->settings.auto_discovery));
  app->elevated = app->link->elevated();
  app->tray = create_tray(wake_toolkit);
  app->network = load_network();
  app->catalog = start_catalog();
  select_from_settings(*app);
  remove_rolled_back_exe();
  if (auto undone = take_update_failure()) {
    app->update_status = *undone;
    // The outcome of the undone update is shown on the settings page, unless the caller asked for
    // a start page.
    if (!start) app->page = 3;
  }
  spawn_direct_ping(app->direct_ping);
  if (auto session = load_session()) {
    app->session = *session;
    spawn_load_job(*app, *session);
  }
  // Tests ask for a toast on the first frame, as a learned route would show one.
  if (const char* t = std::getenv("TRELVOHQ_TEST_TOAST")) app->test_toast = std::string(t);
  return app;
}

// Restores the saved region and game where the catalog still has them, else takes the first of
// each. With an empty catalog the region becomes "eu-west" and the game an empty id, so the
// catalog must be loaded first.
void select_from_settings(App& app) {
  const auto& regions = app.catalog.regions;
  const std::string& saved = app.settings.last_region;
  if (std::any_of(regions.begin(), regions.end(), [&](const Region& r) { return r.id == saved; })) {
    app.region = saved;
  } else {
    app.region = regions.empty() ? "eu-west" : regions.front().id;
  }
  if (find_game(app.catalog, app.settings.last_game)) {
    app.game = app.settings.last_game;
  } else {
    app.game = app.catalog.games.empty() ? "" : app.catalog.games.front().id;
  }
}

Catalog start_catalog() {
  // A damaged file is moved aside, so the next save cannot destroy the routes it holds.
  return read_user_games(user_games_path()).value_or(Catalog{});
}

void app_on_exit(App& app) {
  // Comes before the link check, so the clean-up also happens when there is no engine.
  remove_unfinished_downloads();
  if (!app.link) return;
  app.link->shutdown();
  // The wait is bounded: after ten seconds the exit goes on with a warning.
  if (!app.link->wait_finished(std::chrono::seconds(10))) log_warn(kTarget, "the engine had not ended at exit");
}

void set_toast(App& app, std::string text) { app.toast = Toast{std::move(text), app.now()}; }

// A failed save is only logged; the settings in memory stay in force and the caller is not told.
void save_settings(const App& app) {
  auto r = store_save_settings(home_dir() / "user-settings.json", app.settings);
  if (!r) log_error(kTarget, "saving settings: {}", r.error().message);
}

}  // namespace trelvo
