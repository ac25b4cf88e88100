// Applies the results that job threads posted.
#include <algorithm>

#include "access/network.h"
#include "account/auth.h"
#include "account/jobs.h"
#include "catalog/valve.h"
#include "core/log.h"
#include "update/update.h"
#include "ui/actions.h"
#include "ui/pages.h"
#include "ui/turn_on.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";

// Inherits the call operator of each lambda, so std::visit picks the handler by the type a message
// holds. Neither visit below has a catch-all handler, so a message type added without one fails to
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Only screen 2, which ConfirmEmail opens, goes back to 0. A result that arrives while another
// screen is open leaves it alone.
void leave_check_email(App& app) {
  if (app.auth_screen == 2) app.auth_screen = 0;
}

// Appends the texts of `from` missing in `to`; the number appended.
int merge_texts(std::vector<std::string>& to, const std::vector<std::string>& from) {
  int added = 0;
  for (const auto& t : from) {
    // The search covers texts appended in this same call, so a repeat within `from` goes in once:
    // {a} merged with {a, b, b} becomes {a, b} and returns 1.
    if (std::find(to.begin(), to.end(), t) != to.end()) continue;
    to.push_back(t);
    ++added;
  }
  return added;
}

// The network's games, each keeping the routes the current catalog learned or imported.
Catalog catalog_from_network(const Network& network, const Catalog& current) {
  Catalog c;
  c.version = 2;
  c.regions = network.regions;
  c.games = network.games;
  for (auto& g : c.games) {
    // Games the network no longer lists drop out together with their routes. For the rest, the
    // network's own routes stay first and the old ones follow; a region the network gave no routes
    // for gets its list created here.
    if (const Game* old = find_game(current, g.id))
      for (const auto& [region, list] : old->routes) merge_texts(g.routes[region], list);
  }
  return c;
}

void start_valve_imports(App& app) {
  for (const auto& id : valve_import_candidates(app.catalog.games)) {
    const Game* g = find_game(app.catalog, id);
    if (!g || !g->valve_appid) continue;
    // The key goes in before the job starts, so a second call while the import runs skips this
    // game. apply_valve takes it out again, or the line below does when no job could start.
    if (!app.jobs_in_flight.insert("valve:" + id).second) continue;
    // Copied out because the job must not hold `g`: it points into a catalog that apply_loaded may
    // replace meanwhile.
    std::uint32_t appid = *g->valve_appid;
    if (!app.spawn([tx = app.jobs_tx, id, appid] { fetch_valve_relay_list(tx, id, appid); }))
      app.jobs_in_flight.erase("valve:" + id);
  }
}

void apply_loaded(App& app, AccountData& data) {
  app.jobs_in_flight.erase("load");
  app.jobs_in_flight.erase("link");
  app.link_question.reset();
  leave_check_email(app);
  app.busy = false;
  save_session(data.session);
  // Only a fresh sign-in clears the form and goes to page 0. A plain reload must not move the user
  // or remove a notice.
  if (data.signed_in_now) {
    wipe_secret(app.password);
    app.form_error.reset();
    app.notice.reset();
    app.page = 0;
  }
  app.session = data.session;
  if (!data.links.discord_url.empty() || !data.links.site_url.empty()) app.links = data.links;
  // Without network data the session and links are still updated, while the catalog, the selected
  // game and the saved network stay as they were.
  if (!data.network) return;
  save_network(*data.network);
  app.catalog = catalog_from_network(*data.network, app.catalog);
  (void)save_user_games(app.catalog);
  // Moved last, since the save and the catalog merge above still read it.
  app.network = std::move(data.network);
  // The selected game may be gone from the new catalog. The first game takes its place, or an
  // empty id when there are none.
  if (!find_game(app.catalog, app.game)) {
    app.game = app.catalog.games.empty() ? "" : app.catalog.games.front().id;
    app.process_timer = Instant{};
  }
  best_region_for_game(app);
  start_valve_imports(app);
}

void apply(App& app, AccountMsg msg) {
  std::visit(Overload{
                 [&](AccountMsg::Loaded& m) { apply_loaded(app, m.data); },
                 [&](AccountMsg::SignInAgain& m) {
                   app.jobs_in_flight.erase("load");
                   // A link that ended here must not block the next one.
                   app.jobs_in_flight.erase("link");
                   session_ended(app, m.text);
                 },
                 [&](AccountMsg::Failed& m) {
                   app.jobs_in_flight.erase("link");
                   leave_check_email(app);
                   app.busy = false;
                   app.form_error = m.text;
                 },
                 [&](AccountMsg::Notice& m) {
                   app.busy = false;
                   app.form_error.reset();
                   app.notice = m.text;
                 },
                 [&](AccountMsg::ConfirmEmail&) {
                   app.busy = false;
                   app.form_error.reset();
                   app.notice.reset();
                   // Both password fields are wiped before the screen changes, so they don't
                   // linger while the user waits for the mail.
                   wipe_secret(app.password);
                   wipe_secret(app.confirm_password);
                   app.confirm_sent_at = app.now();
                   app.auth_screen = 2;
                 },
                 [&](AccountMsg::LinkQuestion& m) {
                   app.jobs_in_flight.erase("link");
                   app.busy = false;
                   // An answer that comes after a sign-in by other means has nothing left to ask.
                   if (!app.session) app.link_question = std::move(m.session);
                 },
                 [&](AccountMsg::SessionStarted& m) { connect_with_session(app, m); },
             },
             msg.value);
}

void apply_valve(App& app, ValveRelays& m) {
  // Erased before any return, so a failed import can be started again.
  app.jobs_in_flight.erase("valve:" + m.game);
  if (!m.result) {
    log_warn(kTarget, "{}", m.result.error().message);
    return;
  }
  Game* game = find_game(app.catalog, m.game);
  // A reload may have removed the game while its import ran; the result is then dropped.
  if (!game) return;
  int added = 0;
  for (const auto& [region, list] : *m.result) added += merge_texts(game->routes[region], list);
  (void)save_user_games(app.catalog);
  log_info(kTarget, "Valve server list for {}: {} new address(es)", game->name, added);
}

// The result has three outcomes: an error, a null manifest when nothing newer exists, or a
// manifest. Only the last is stored, which turns the Settings button into an install button.
void apply_update_check(App& app, UiMsg::UpdateCheck& m) {
  app.jobs_in_flight.erase("update");
  if (!m.result) {
    app.update_status = m.result.error().message;
  } else if (!*m.result) {
    app.update_status = fmt::format("You have the latest version ({}).", kRunningVersion);
  } else {
    app.update_status = fmt::format("Version {} is available. {}", (*m.result)->version, (*m.result)->notes);
    app.update_manifest = *m.result;
  }
  log_info(kTarget, "update row: {}", app.update_status);
}

void apply_update_installed(App& app, UiMsg::UpdateInstalled& m) {
  app.jobs_in_flight.erase("update");
  if (!m.result) {
    app.update_status = m.result.error().message;
    return;
  }
  // Installing happens here rather than in the download job. A failure returns before the
  // relaunch, so the running program stays open and shows the error.
  if (auto st = install_update(*m.result); !st) {
    app.update_status = st.error().message;
    return;
  }
  app.update_status = "Update installed and verified. Restarting...";
  relaunch_after_update();
  app.closing = true;
  app.quit_started = app.now();
  if (app.link) app.link->shutdown();
}

}  // namespace

void pump_job_results(App& app) {
  while (auto msg = app.jobs_rx.try_recv()) {
    // Generation 0 belongs to no sign-in and passes. With session_gen at 5, a result stamped 4 is
    // dropped and one stamped 5 is applied. The check reads session_gen anew for each message, so
    // a change made by one result counts for the next.
    if (msg->generation != 0 && msg->generation != app.session_gen) {
      log_info(kTarget, "dropped the late result of a job from an earlier sign-in");
      continue;
    }
    std::visit(Overload{
                   [&](UiMsg::Account& m) { apply(app, std::move(m)); },
                   [&](UiMsg::ValveRelays& m) { apply_valve(app, m); },
                   [&](UiMsg::UpdateCheck& m) { apply_update_check(app, m); },
                   [&](UiMsg::UpdateInstalled& m) { apply_update_installed(app, m); },
               },
               msg->value);
  }
}

}  // namespace trelvo
