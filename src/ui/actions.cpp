#include "ui/actions.h"

#include <cmath>
#include <limits>

#include "account/jobs.h"
#include "core/log.h"
#include "ui/pages.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";

std::optional<double> test_score(const RouteTest& t) {
  if (t.error && !t.handshake_ms) return std::nullopt;
  if (t.stats) {
    if (t.stats->received > 0 && t.stats->loss_pct < 5) return t.stats->p95_ms + t.stats->jitter_ms;
    if (t.stats->received == 0 && t.handshake_ms) return *t.handshake_ms;
    return std::nullopt;
  }
  return t.handshake_ms;
}

double region_score(const std::vector<RouteTest>& tests, const std::string& region) {
  double best = std::numeric_limits<double>::max();
  for (const auto& t : tests) {
    if (t.region != region) continue;
    auto s = test_score(t);
    if (s && !std::isnan(*s) && *s < best) best = *s;
  }
  return best;
}

}  // namespace

const Game* find_game(const Catalog& catalog, const std::string& id) {
  for (const auto& g : catalog.games)
    if (g.id == id) return &g;
  return nullptr;
}

Game* find_game(Catalog& catalog, const std::string& id) {
  return const_cast<Game*>(find_game(std::as_const(catalog), id));
}

std::string region_name(const App& app) {
  for (const auto& r : app.catalog.regions)
    if (r.id == app.region) return r.name;
  return app.region;
}

bool spawn_session_job(App& app, std::function<void(JobSender)> body) {
  return app.spawn([tx = app.jobs_tx, gen = app.session_gen, body = std::move(body)] {
    auto [own_tx, own_rx] = make_channel<UiMsg>();
    body(std::move(own_tx));
    while (auto msg = own_rx.try_recv()) {
      msg->generation = gen;
      (void)tx.send(std::move(*msg));
    }
  });
}

void spawn_load_job(App& app, Auth session) {
  if (!app.jobs_in_flight.insert("load").second) return;
  app.load_timer = app.now();
  bool started = spawn_session_job(app, [session = std::move(session)](JobSender tx) {
    load_account_data_job(std::move(tx), session, false);
  });
  // The frame logic retries after its pause.
  if (!started) app.jobs_in_flight.erase("load");
}

void drop_session_jobs(App& app) {
  ++app.session_gen;
  app.jobs_in_flight.erase("load");
  // A connect whose job result is dropped never comes; one already sent the engine settles.
  if (!app.connect_sent) app.connect_pending = false;
}

namespace {

// A Connect sent but not yet shown by the engine (one waiting for the permission prompt
// among them) is cancelled too.
void disconnect_if_running(App& app) {
  if (app.link && (app.engine_state.status.kind != EngineStatus::Kind::Off || app.connect_sent))
    app.link->send(Cmd::Disconnect{});
}

}  // namespace

void session_ended(App& app, const std::string& why) {
  // The sign-in screen has no power button: a tunnel of this sign-in would be left running.
  disconnect_if_running(app);
  app.connect_sent.reset();
  app.busy = false;
  delete_session();
  app.session.reset();
  drop_session_jobs(app);
  app.last_error.reset();
  app.form_error = why;
  app.auth_screen = 0;
  app.page = 0;
}

void log_out(App& app) {
  disconnect_if_running(app);
  if (auto session = std::exchange(app.session, std::nullopt)) {
    (void)app.spawn([session = *session] { end_session_job(session); });
  }
  // Whatever the jobs of this sign-in still answer is dropped.
  drop_session_jobs(app);
  app.connect_pending = false;
  app.connect_sent.reset();
  delete_session();
  // The relay profiles hold this device's private key: they leave the disk now.
  for (auto& r : app.settings.relays) wipe_secret(r.conf);
  app.settings.relays.clear();
  save_settings(app);
  app.last_error.reset();
  wipe_secret(app.password);
  wipe_secret(app.confirm_password);
  app.form_error.reset();
  app.notice.reset();
  app.auth_screen = 0;
  app.page = 0;
}

std::vector<std::string> best_region_candidates(const std::vector<Region>& regions, const Game& game,
                                                const Network& network) {
  std::vector<std::string> out;
  for (const auto& r : regions) {
    auto it = game.routes.find(r.id);
    if (it == game.routes.end() || it->second.empty()) continue;
    for (const auto& relay : network.relays) {
      if (relay.region == r.id) {
        out.push_back(r.id);
        break;
      }
    }
  }
  return out;
}

void pick_game(App& app, const std::string& id) {
  auto& recent = app.settings.recent_games;
  std::erase(recent, id);
  recent.insert(recent.begin(), id);
  save_settings(app);
  app.game = id;
  app.problem = false;
  // The process watch runs on the next frame, so nothing of the old game lingers.
  app.process_timer = Instant{};
  best_region_for_game(app);
}

void best_region_for_game(App& app) {
  const Game* game = find_game(app.catalog, app.game);
  if (!game || !app.network) return;
  auto candidates = best_region_candidates(app.network->regions, *game, *app.network);
  if (candidates.empty()) return;
  const auto& tests = app.engine_state.tests;
  if (candidates.size() == 1 || tests.empty()) {
    app.region = candidates.front();
    return;
  }
  std::size_t best = 0;
  double best_score = region_score(tests, candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    double s = region_score(tests, candidates[i]);
    if (best_score > s) best = i, best_score = s;
  }
  app.region = candidates[best];
}

std::vector<std::string> valve_import_candidates(const std::vector<Game>& games) {
  std::vector<std::string> out;
  for (const auto& g : games) {
    if (!g.valve_appid) continue;
    bool listed = false;
    for (const auto& [region, list] : g.routes) listed = listed || !list.empty();
    if (!listed) out.push_back(g.id);
  }
  return out;
}

}  // namespace trelvo
