#include "ui/app.h"

#include <cstdlib>

#include "account/auth.h"
#include "account/jobs.h"
#include "brand/theme.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "ui/pages.h"

#include <utility>

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";

std::uint8_t start_page(const std::optional<std::string>& value) {
  if (value == "settings") return 3;
  if (value == "log") return 4;
  return 0;
}

double seconds_since(Instant t) {
  return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

Result<std::unique_ptr<App>> new_app(const std::optional<std::string>& recovery_message,
                                     const std::optional<std::string>& start) {
  TRELVO_TRY(install_fonts());
  apply_theme();
  apply_text_styles();
  auto app = std::make_unique<App>();
  app->spawn = spawn_job;
  app->settings = store_load_settings(home_dir() / "user-settings.json").value_or(default_settings());
  if (app->settings.max_loss_pct == 5.0) app->settings.max_loss_pct = 20.0;
  app->page = start_page(start);
  auto [tx, rx] = make_channel<UiMsg>();
  app->jobs_tx = std::move(tx);
  app->jobs_rx = std::move(rx);
  app->banner = recovery_message;
  app->banner_color = AMBER;
  if (auto session = load_session()) app->session = *session;
  // Tests ask for a toast on the first frame, as a learned route would show one.
  if (const char* t = std::getenv("TRELVOHQ_TEST_TOAST")) app->test_toast = std::string(t);
  return app;
}

void set_toast(App& app, std::string text) { app.toast = Toast{std::move(text), std::chrono::steady_clock::now()}; }

void save_settings(const App& app) {
  auto r = store_save_settings(home_dir() / "user-settings.json", app.settings);
  if (!r) log_error(kTarget, "saving settings: {}", r.error().message);
}

void app_logic(App& app) {
  WindowControl& w = *app.window;
  pump_job_results(app);
  if (app.test_toast) set_toast(app, *std::exchange(app.test_toast, std::nullopt));
  // Window summons and the slower repaint while signed out.
  if (!app.session) w.request_repaint(1.0);
  if (app.show_window) {
    app.show_window = false;
    app.hidden = false;
    w.set_visible(true);
    w.set_minimised(false);
    w.focus();
  }
  // Close request: this build has no notification-area icon, so closing always quits.
  if (w.close_requested() && !app.closing) {
    w.cancel_close();
    if (!app.quit_started) {
      log_info(kTarget, "quit requested");
      app.quit_started = std::chrono::steady_clock::now();
      w.request_repaint(0);
    }
  }
  // Quit sequence: with no engine link in this build the engine is done at once; the 15 s
  // limit still bounds the wait once one is joined here.
  if (app.quit_started) {
    bool engine_done = true;
    if (engine_done || seconds_since(*app.quit_started) > 15) {
      app.closing = true;
      w.close();
    }
    w.request_repaint(0.1);
  }
  w.request_repaint(app.hidden ? 1.0 : 0.25);
}

}  // namespace trelvo
