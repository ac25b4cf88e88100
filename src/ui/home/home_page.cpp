// The Home page: the panel drawn from the App's copies, and what its clicks ask for.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "brand/game_art.h"
#include "ui/actions.h"
#include "ui/home/home_panel.h"
#include "ui/pages.h"
#include "ui/turn_on.h"

namespace trelvo {
namespace {

// The picker's view state lives with the page (GUI thread only).
struct PickerMemory {
  std::map<std::string, CardMotion> card_motion;
  std::set<std::string> art_requested;
  std::map<std::string, GameArt> art;
  // Any value of the variable, even an empty one, starts with the list open. It is read once, when
  // picker_memory() first builds the struct.
  bool all_games_open = std::getenv("TRELVOHQ_TEST_MORE") != nullptr;
};

PickerMemory& picker_memory() {
  static PickerMemory m;
  return m;
}

// The view is rebuilt on each call but points into app.engine_state and the static PickerMemory,
// so it must not outlive the App. What the picker changes through those pointers is still there on
// the next frame.
HomeView home_view(App& app) {
  HomeView v;
  v.flags = home_flags(app);
  v.state = home_state(app.engine_state.status, v.flags);
  v.engine = &app.engine_state;
  v.game = app.game;
  if (const Game* g = find_game(app.catalog, app.game)) v.game_name = g->name;
  v.region_name = region_name(app);
  for (const auto& s : copy_direct_ping(*app.direct_ping.samples)) v.direct.push_back({s.time, s.rtt_ms});
  v.now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Rounded down to a quarter second: 100.80 becomes 403.2, then 403, then 100.75.
  v.plot_now = std::floor(v.now * 4) / 4;
  PickerMemory& m = picker_memory();
  for (const auto& g : app.catalog.games) v.picker.games.push_back({g.id, g.name});
  v.picker.game = app.game;
  v.picker.region_name = v.region_name;
  v.picker.recent = app.settings.recent_games;
  v.picker.card_motion = &m.card_motion;
  v.picker.art_requested = &m.art_requested;
  v.picker.art = &m.art;
  v.picker.all_games_open = &m.all_games_open;
  return v;
}

}  // namespace

HomeFlags home_flags(const App& app) {
  bool launching = app.link && app.link->launch_pending();
  bool sent = app.connect_sent.has_value();
  // Once the connect is sent and the helper is still launching, connect_pending is reported as
  // false, because home_state() tests it before launch_pending and would show Connecting. Before
  // the send it stays true even while launching.
  return {app.connect_pending && !(sent && launching), launching, app.problem, app.last_error, sent};
}

std::optional<float>& home_cards_bottom() {
  static std::optional<float> bottom;
  return bottom;
}

void draw_home_page(App& app) {
  HomeView view = home_view(app);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const HomeEffects e = draw_home_panel(view, min, ImVec2(min.x + avail.x, min.y + avail.y));
  // Assigned on every draw, so the value empties again when the panel shows only its loading line.
  home_cards_bottom() = e.cards_bottom;
  if (e.power == PowerAction::TurnOn) {
    // The old failure goes before turn_on(); cleared afterwards, the reset would also wipe one set
    // during that call.
    app.problem = false;
    app.last_error.reset();
    turn_on(app);
  } else if (e.power == PowerAction::Disconnect && app.link) {
    app.link->send(Cmd::Disconnect{});
  }
  if (e.pick) pick_game(app, *e.pick);
  if (app.window && e.wants_frame) app.window->request_repaint(0);
  if (app.window && e.repaint_33ms) app.window->request_repaint(0.033);
}

}  // namespace trelvo
