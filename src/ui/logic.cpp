// The per-frame logic: keeps the App in step with the engine, the jobs and the system.
#include <algorithm>

#include "account/jobs.h"
#include "account/link.h"
#include "core/log.h"
#include "platform/sys.h"
#include "routes/game_route.h"
#include "ui/actions.h"
#include "ui/logic.h"
#include "ui/pages.h"
#include "ui/tray_steps.h"
#include "ui/turn_on.h"
#include "worker/client.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";
using Kind = EngineStatus::Kind;

double elapsed(const App& app, Instant since) {
  return std::max(0.0, std::chrono::duration<double>(app.now() - since).count());
}

void follow_engine(App& app) {
  if (!app.link) return;
  app.link->poll_launch(app.settings.auto_discovery);
  app.engine_state = app.link->engine_state();
  app.discovery = app.link->discovery();
  if (auto error = app.link->take_error()) {
    app.banner = std::move(error);
    app.banner_color = AMBER;
    app.banner_from_earlier_try = false;
    // A helper that could not start never carries the connect out.
    if (app.connect_sent) app.connect_pending = false, app.connect_sent.reset();
  }
}

// The last line of the engine's message: why its attempt ended.
std::optional<std::string> engine_reason(const App& app) {
  const std::string& m = app.engine_state.message;
  const auto cut = m.find_last_of('\n');
  std::string line = cut == std::string::npos ? m : m.substr(cut + 1);
  if (line.empty()) return std::nullopt;
  return line;
}

// A connect stays pending until the engine shows it; one the engine never showed (no
// helper on the way) is given up after a while so that ON can be tried again. An engine
// that took the Connect up and is Off again refused it before it could be seen.
void settle_connect(App& app) {
  if (!app.connect_pending || !app.connect_sent) return;
  const auto kind = app.engine_state.status.kind;
  const bool refused = kind == Kind::Off && app.engine_state.connects != app.connects_at_send;
  if (refused) {
    app.problem = true;
    app.last_error = engine_reason(app);
  }
  bool waiting_for_helper = app.link && app.link->launch_pending();
  if (kind != Kind::Off || refused || (!waiting_for_helper && elapsed(app, *app.connect_sent) > 10)) {
    app.connect_pending = false;
    app.connect_sent.reset();
  }
}

void start_link_job(App& app, std::function<void()> body) {
  app.jobs_in_flight.insert("link");
  app.busy = true;
  if (!app.spawn(std::move(body))) {
    app.jobs_in_flight.erase("link");
    app.busy = false;
  }
}

// A window that waits (hidden, or signed out with the link's file watched) wakes for news,
// the link's file among them, and looks at every wake.
void poll_sign_in_link(App& app) {
  const bool waits = app.hidden || (!app.session && app.link_watch);
  if (elapsed(app, app.link_timer) <= 0.8 && !waits) return;
  app.link_timer = app.now();
  if (!pending_login_exists() || app.jobs_in_flight.contains("link")) return;
  if (app.session) return set_aside_pending_login();
  auto link = take_pending_document();
  if (!link) return;
  app.show_window = true;
  start_link_job(app, [tx = app.jobs_tx, link = std::move(*link)] { finish_link_sign_in_job(tx, link); });
}

}  // namespace

void accept_link_account(App& app, Auth session) {
  start_link_job(app, [tx = app.jobs_tx, session = std::move(session)] { load_account_data_job(tx, session, true); });
}

namespace {

void update_problem(App& app) {
  switch (app.engine_state.status.kind) {
    case Kind::Connecting: app.connect_seen = true; break;
    case Kind::Active:
      app.problem = false, app.connect_seen = false;
      drop_earlier_banner(app);
      break;
    case Kind::Disconnecting: app.connect_seen = false; break;
    case Kind::Off:
      if (app.connect_seen) app.problem = true, app.last_error = engine_reason(app), drop_earlier_banner(app);
      app.connect_seen = false;
      break;
  }
}

void handle_close(App& app, WindowControl& w, bool has_tray) {
  if (!w.close_requested() || app.closing) return;
  w.cancel_close();
  if (app.settings.close_to_tray && has_tray && !app.quit_started) {
    w.set_visible(false);
    app.hidden = true;
    return;
  }
  begin_quit(app, w);
}

// The baseline pings the game's servers over the normal connection only while nothing else
// runs; the thread reads the pair once per cycle.
void steer_direct_ping(App& app) {
  auto target = direct_ping_target({app.engine_state.status.kind, app.connect_pending, app.session.has_value(),
                                    app.discovery.match_servers, app.discovery.top_servers,
                                    find_game(app.catalog, app.game), app.region});
  set_direct_ping(*app.direct_ping.control, target.has_value(), target.value_or(Ipv4{}));
}

void watch_game_processes(App& app) {
  if (elapsed(app, app.process_timer) < 2) return;
  app.process_timer = app.now();
  const Game* game = find_game(app.catalog, app.game);
  if (!game) return;
  std::set<std::uint32_t> pids;
  app.game_process.reset();
  for (const auto& p : app.processes.list()) {
    if (!game_has_process(*game, p.exe_name)) continue;
    if (!app.game_process) app.game_process = GameProcess{p.pid, p.exe_name};
    pids.insert(p.pid);
  }
  app.game_udp_endpoints = count_udp_endpoints(pids);
  if (app.link) app.link->set_pids(std::move(pids));
}

}  // namespace

bool quit_step(App& app, WindowControl& w) {
  if (!app.quit_started) return false;
  bool done = !app.link || app.link->finished();
  if (done || elapsed(app, *app.quit_started) > 15) {
    app.closing = true;
    w.close();
  }
  w.request_repaint(0.1);
  return app.closing;
}

void learn_routes(App& app) {
  if (!app.settings.auto_learn || app.discovery.phase != DiscoveryPhase::Match) return;
  if (elapsed(app, app.learn_timer) <= 10) return;
  app.learn_timer = app.now();
  if (app.discovery.match_servers.empty()) return;
  std::vector<GameRoute> learned;
  for (const auto& ip : app.discovery.match_servers)
    if (auto r = validate_route_entry(ip.octets())) learned.push_back(*r);
  learned = normalize_routes(std::move(learned));
  Game* game = find_game(app.catalog, app.game);
  if (!game) return;
  auto& list = game->routes[app.region];
  std::vector<GameRoute> added;
  for (const auto& r : learned) {
    bool known = std::any_of(list.begin(), list.end(), [&](const std::string& text) {
      auto e = parse_route_cidr(text);
      return e && (e->contains(r) || (e->prefix == 32 && r.contains(*e)));
    });
    if (known) continue;
    list.push_back(r.text());
    added.push_back(r);
  }
  if (added.empty()) return;
  (void)save_user_games(app.catalog);
  std::string suffix;
  if (app.link && app.engine_state.status.kind == Kind::Active && app.engine_state.game == game->name) {
    app.link->send(Cmd::AddRoutes{added});
    suffix = " and added them to this session";
  } else if (app.engine_state.status.kind != Kind::Off || app.connect_sent) {
    // A session on its way took the catalog before these: they follow once it is Active.
    if (app.learned_unsent_game != game->name) app.learned_unsent.clear();
    app.learned_unsent_game = game->name;
    app.learned_unsent.insert(app.learned_unsent.end(), added.begin(), added.end());
  }
  set_toast(app, fmt::format("Learned {} new route(s) from live game traffic{}.", added.size(), suffix));
}

void send_learned_routes(App& app) {
  if (app.learned_unsent.empty()) return;
  const auto kind = app.engine_state.status.kind;
  if (kind == Kind::Active) {
    if (app.link && app.engine_state.game == app.learned_unsent_game)
      app.link->send(Cmd::AddRoutes{std::exchange(app.learned_unsent, {})});
    app.learned_unsent.clear();
  } else if (kind == Kind::Off && !app.connect_sent) {
    app.learned_unsent.clear();  // the next Connect carries them from the catalog
  }
}

void app_logic(App& app) {
  WindowControl& w = *app.window;
  follow_engine(app);
  pump_job_results(app);
  settle_connect(app);
  follow_prompt(app);
  if (app.test_toast) set_toast(app, *std::exchange(app.test_toast, std::nullopt));
  poll_sign_in_link(app);
  if (app.session && !app.network && elapsed(app, app.load_timer) > 20 && !app.jobs_in_flight.contains("load"))
    spawn_load_job(app, *app.session);
  if (app.show_window) {
    app.show_window = false;
    app.hidden = false;
    w.set_visible(true);
    w.set_minimised(false);
    w.focus();
  }
  steer_direct_ping(app);
  learn_routes(app);
  send_learned_routes(app);
  handle_tray_events(app, w);
  update_problem(app);
  update_tray(app, w);
  handle_close(app, w, app.tray.has_value());
  quit_step(app, w);
  // A hidden window waits for the tray, the engine link and the jobs; while a session is on
  // it also watches the game's processes for discovery, and without its account data it
  // retries the load. The signed-out screen shows nothing that changes by itself.
  set_link_quiet(app.hidden);
  if (!app.hidden || app.engine_state.status.kind != Kind::Off) watch_game_processes(app);
  if (!app.hidden && app.session) w.request_repaint(0.25);
  if (!app.hidden && !app.session && !app.link_watch) w.request_logic(0.8);
  if (app.hidden && app.engine_state.status.kind != Kind::Off) w.request_logic(2.0);
  if (app.hidden && app.session && !app.network) w.request_logic(20.5 - elapsed(app, app.load_timer));
}

}  // namespace trelvo
