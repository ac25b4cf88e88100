/*
 * Reads and writes the game catalog as JSON, completes it from a built-in list, and looks up a
 * game's routes and process names. Loading reads the file, moves it aside if it cannot be used,
 * then either merges the built-in entries into what was stored or falls back to the built-in
 * catalog. The result is written back only when it differs from the file and would not overwrite
 * an unusable one left in place. store_load_catalog is the plain read that never moves or rewrites
 * the file.
 */
#include "catalog/catalog.h"

#include <algorithm>

#include "access/document.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace trelvo {

Result<Catalog> Catalog::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"version", "regions", "games"});
  if (!rec) return fail(rec.error());
  Catalog c;
  TRELVO_TRY(rec->required("version", c.version));
  TRELVO_TRY(rec->required("regions", c.regions));
  TRELVO_TRY(rec->required("games", c.games));
  return c;
}

// Both lists start as empty arrays, so a catalog without entries still writes [] under the names
// from_json requires.
Json Catalog::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["regions"] = Json::array();
  for (const auto& r : regions) j["regions"].push_back(r.to_json());
  j["games"] = Json::array();
  for (const auto& g : games) j["games"].push_back(g.to_json());
  return j;
}

Game new_builtin_game(std::string id, std::string name, std::vector<std::string> processes,
                      std::string connect_when) {
  Game g;
  // The app id is chosen before id is moved from below; reading id after the move would find an
  // unspecified value. Ids other than these three get none.
  g.valve_appid = id == "cs2" ? std::optional<std::uint32_t>(730)
                  : id == "dota2"    ? std::optional<std::uint32_t>(570)
                  : id == "deadlock" ? std::optional<std::uint32_t>(1422450)
                                     : std::nullopt;
  g.id = std::move(id);
  g.name = std::move(name);
  g.processes = std::move(processes);
  g.connect_when = std::move(connect_when);
  return g;
}

Catalog builtin_catalog() {
  Catalog c;
  // Equal to the version merge_builtin migrates to, so a freshly written built-in catalog is not
  // migrated on its next load.
  c.version = 2;
  c.regions = {{"eu-west", "Europe West"},        {"eu-central", "Europe Central"},
               {"na-east", "North America East"}, {"na-west", "North America West"},
               {"me", "Middle East"},             {"asia", "Asia"},
               {"sa", "South America"},           {"oce", "Oceania"},
               {"af", "Africa"}};
  c.games = {
      new_builtin_game("cs2", "Counter-Strike 2", {"cs2.exe"}, "anytime"),
      new_builtin_game("valorant", "VALORANT", {"VALORANT-Win64-Shipping.exe"}, "lobby"),
      new_builtin_game("fortnite", "Fortnite", {"FortniteClient-Win64-Shipping.exe"}, "lobby"),
      new_builtin_game("apex", "Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}, "lobby"),
      new_builtin_game("lol", "League of Legends", {"League of Legends.exe"}, "lobby"),
      new_builtin_game("dota2", "Dota 2", {"dota2.exe"}, "anytime"),
      new_builtin_game("rl", "Rocket League", {"RocketLeague.exe"}, "lobby"),
      new_builtin_game("ow2", "Overwatch 2", {"Overwatch.exe"}, "lobby"),
      new_builtin_game("r6", "Rainbow Six Siege",
                       {"RainbowSix.exe", "RainbowSix_Vulkan.exe", "RainbowSix_DX12.exe"}, "lobby"),
      new_builtin_game("cod", "Call of Duty", {"cod.exe"}, "lobby"),
      new_builtin_game("rivals", "Marvel Rivals", {"Marvel-Win64-Shipping.exe"}, "lobby"),
      new_builtin_game("deadlock", "Deadlock", {"deadlock.exe"}, "anytime"),
  };
  return c;
}

fs::path user_games_path() { return home_dir() / "user-games.json"; }

Status store_save_catalog(const fs::path& path, const Catalog& catalog) { return store_save(path, catalog); }

namespace {

Result<Catalog> parse_catalog(std::string_view text) {
  auto doc = json_parse_games_document(text);
  if (!doc) return fail(doc.error());
  return Catalog::from_json(*doc);
}

// Moves an unusable catalog out of the way; false when it is still in place.
bool keep_aside(const fs::path& path, std::string_view why) {
  auto aside = store_move_aside(path);
  if (!aside) {
    log_warn("Trelvo::catalog", "{} is unusable ({}) and could not be kept aside ({}); it stays as it is",
             path.string(), why, aside.error().message);
    return false;
  }
  log_warn("Trelvo::catalog", "{} is unusable ({}); kept it as {}", path.string(), why, aside->string());
  return true;
}

struct UserGames {
  std::optional<Catalog> catalog;
  bool file_in_place = false;  // an unusable file could not be moved aside
};

// A missing file gives no catalog and nothing in place, so the caller may create it. For
// unreadable or unparsable files, file_in_place is the opposite of keep_aside's result: true means
// a save to this path would overwrite the user's data.
UserGames read_keeping_damaged(const fs::path& path) {
  auto file = read_document_text(path);
  if (file.state == DocumentText::State::Missing) return {};
  if (file.state == DocumentText::State::Unreadable)
    return {std::nullopt, !keep_aside(path, fmt::format("not readable: system error {}", file.error))};
  auto cat = parse_catalog(file.text);
  if (!cat) {
    store_log_parse_error(path, cat.error().message);
    return {std::nullopt, !keep_aside(path, "does not parse")};
  }
  return {std::move(*cat), false};
}

// Adds what the stored catalog lacks and returns whether anything changed, so the caller knows to
// save. Entries are matched by id alone: a stored region or game keeps its own name, processes and
// routes, and a built-in one deleted from the file comes back on the next load.
bool merge_builtin(Catalog& c) {
  bool changed = c.version < 2;
  if (c.version < 2) {
    // Runs once per file, as the version is raised to 2 afterwards: a version 1 "lol" set to
    // "before_launch" becomes "lobby", while the same setting in a version 2 file is kept.
    auto lol = std::find_if(c.games.begin(), c.games.end(), [](const Game& g) { return g.id == "lol"; });
    if (lol != c.games.end() && lol->connect_when == "before_launch") lol->connect_when = "lobby";
    c.version = 2;
  }
  const Catalog builtin = builtin_catalog();
  for (const auto& region : builtin.regions) {
    if (std::none_of(c.regions.begin(), c.regions.end(), [&](const Region& r) { return r.id == region.id; })) {
      c.regions.push_back(region);
      changed = true;
    }
  }
  for (const auto& game : builtin.games) {
    auto it = std::find_if(c.games.begin(), c.games.end(), [&](const Game& g) { return g.id == game.id; });
    if (it == c.games.end()) {
      c.games.push_back(game);
      changed = true;
    } else if (!it->valve_appid && game.valve_appid) {
      // Only fills an absent app id; one already stored is kept even if it differs from the
      // built-in one.
      it->valve_appid = game.valve_appid;
      changed = true;
    }
  }
  return changed;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. Bytes
// outside A to Z must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<Catalog> store_load_catalog(const fs::path& path) {
  auto file = read_document_text(path);
  if (file.state != DocumentText::State::Read) return std::nullopt;
  auto cat = parse_catalog(file.text);
  if (!cat) {
    store_log_parse_error(path, cat.error().message);
    return std::nullopt;
  }
  return std::move(*cat);
}

Status save_user_games(const Catalog& catalog) { return store_save_catalog(user_games_path(), catalog); }

std::optional<Catalog> read_user_games(const fs::path& path) { return read_keeping_damaged(path).catalog; }

Catalog load_game_catalog(const fs::path& path) {
  auto stored = read_keeping_damaged(path);
  // A catalog that parses but lists no games is treated like an absent one, so its regions are
  // replaced as well.
  if (!stored.catalog || stored.catalog->games.empty()) {
    Catalog builtin = builtin_catalog();
    // Skipped when the unusable file could not be moved, which leaves its contents on disk. A
    // failed save is ignored: the caller still gets a working catalog, and the next load tries
    // again.
    if (!stored.file_in_place) (void)store_save_catalog(path, builtin);
    return builtin;
  }
  Catalog c = std::move(*stored.catalog);
  if (merge_builtin(c)) (void)store_save_catalog(path, c);
  return c;
}

Catalog load_game_catalog() { return load_game_catalog(user_games_path()); }

// A region the game has no entry for gives empty routes and no errors. A text that does not parse
// is reported in errors without stopping the others, so both lists can be filled; normalising
// waits until all routes are collected.
RegionRoutes game_routes_for_region(const Game& game, std::string_view region_id) {
  RegionRoutes out;
  auto it = game.routes.find(std::string(region_id));
  if (it == game.routes.end()) return out;
  for (const auto& text : it->second) {
    auto r = parse_route_cidr(text);
    if (r)
      out.routes.push_back(*r);
    else
      out.errors.push_back(text + ": " + r.error().message);
  }
  out.routes = normalize_routes(std::move(out.routes));
  return out;
}

bool game_has_process(const Game& game, std::string_view process_name) {
  return std::any_of(game.processes.begin(), game.processes.end(),
                     [&](const std::string& p) { return ascii_iequal(p, process_name); });
}

}  // namespace trelvo
