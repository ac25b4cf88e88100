#include "ui/turn_on.h"

#include "account/jobs.h"
#include "account/service.h"
#include "core/log.h"
#include "ui/actions.h"
#include "ui/pages.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";
constexpr const char* kUserTarget = "Trelvo::ui::user";

}  // namespace

// The click: the session job asks the service for a tunnel session and the relay profiles.
void turn_on(App& app) {
  if (app.connect_pending) return;
  if (!app.session || !app.network) {
    app.last_error = kServerListMissing;
    return;
  }
  app.connect_pending = true;
  app.turn_on_at = app.now();
  app.connect_sent.reset();
  app.banner_from_earlier_try = app.banner.has_value();
  app.last_error.reset();
  app.problem = false;
  bool started = spawn_session_job(app, [session = *app.session, network = *app.network](JobSender tx) {
    start_session_job(std::move(tx), session, network);
  });
  if (!started) {
    app.connect_pending = false;
    app.last_error = "Trelvo could not start the connection. Try again.";
    log_error(kTarget, "could not start the session job thread");
  }
}

// Its answer, back on the GUI thread: the choice is saved and the Connect goes to the engine
// link, which starts the network helper when none runs yet.
void connect_with_session(App& app, AccountMsg::SessionStarted& m) {
  if (!m.outcome && ends_session(m.outcome.error().message)) {
    log_warn(kUserTarget, "could not start the session: {}", m.outcome.error().message);
    return session_ended(app, m.outcome.error().message);
  }
  save_session(m.session);
  app.session = m.session;
  if (!m.outcome) {
    app.connect_pending = false;
    log_warn(kUserTarget, "could not start the session: {}", m.outcome.error().message);
    app.last_error = m.outcome.error().message;
    return;
  }
  app.settings.relays = m.outcome->relays;
  best_region_for_game(app);
  const Game* game = find_game(app.catalog, app.game);
  if (!game) {
    // The service session was opened for nothing: close it again and tell the user.
    app.connect_pending = false;
    (void)app.spawn([session = m.session] { end_session_job(session); });
    log_warn(kUserTarget, "the selected game {} is not in the catalog; the session was ended", app.game);
    app.last_error = kGameMissing;
    return;
  }
  auto routes = game_routes_for_region(*game, app.region);
  if (!routes.errors.empty()) {
    std::string joined;
    for (const auto& e : routes.errors) joined += (joined.empty() ? "" : ", ") + e;
    set_toast(app, "Skipped invalid ranges: " + joined);
  }
  auto& s = app.settings;
  s.last_game = app.game;
  std::erase(s.recent_games, app.game);
  s.recent_games.insert(s.recent_games.begin(), app.game);
  s.last_region = app.region;
  save_settings(app);
  if (app.link) app.link->send(connect_command(app, *game, std::move(routes.routes)));
  // Stays pending until the engine shows the attempt (the frame logic clears it).
  app.connect_sent = app.now();
  app.connects_at_send = app.engine_state.connects;
  app.learned_unsent.clear();
}

// pkexec that asks no one (a helper already allowed, a rule that says yes) answers within
// this; a prompt a person answers stays open longer.
constexpr double kPromptMoment = 0.5;

// The toast stands beside a prompt that is really up, and goes when it is answered.
void follow_prompt(App& app) {
  const bool open = app.link && app.link->prompt_open();
  const bool shown = app.toast && app.toast->text == kPasswordToast;
  if (!open) {
    app.prompt_since.reset();
    if (shown) app.toast.reset();
    return;
  }
  if (!app.prompt_since) {
    app.prompt_since = app.now();
    app.prompt_told = false;
  }
  const double open_for = std::chrono::duration<double>(app.now() - *app.prompt_since).count();
  if (open_for < kPromptMoment) {
    if (app.window) app.window->request_repaint(kPromptMoment - open_for);
    return;
  }
  // A toast that this Turn ON's own steps set (skipped ranges) says more: it stays its time.
  if (app.toast && !shown && app.connect_pending && app.toast->set_at >= app.turn_on_at) return;
  // Kept up while the prompt is, unless the user put it away or another toast took its place.
  if (!app.prompt_told || shown) set_toast(app, kPasswordToast);
  app.prompt_told = true;
}

void drop_earlier_banner(App& app) {
  if (!app.banner_from_earlier_try) return;
  app.banner.reset();
  app.banner_from_earlier_try = false;
}

Cmd::Connect connect_command(const App& app, const Game& game, std::vector<GameRoute> routes) {
  const Settings& s = app.settings;
  Cmd::Connect c;
  c.game = game.name;
  c.region = region_name(app);
  for (const auto& r : s.relays) {
    if (r.region != app.region) continue;
    c.relays.push_back(r);
    if (!s.duplicate) c.relays.back().multipath.clear();
  }
  c.routes = std::move(routes);
  c.limits = {s.max_loss_pct, s.max_p95_ms, s.max_jitter_ms};
  return c;
}

}  // namespace trelvo
