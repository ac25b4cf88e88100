/*
 * Converts a Game to and from its JSON object. from_json opens the value as a record with a fixed
 * set of keys, reads the fields in turn and returns at the first error, leaving the nested region
 * map to read_routes. to_json writes every one of those keys, empty or not, so the two key lists
 * have to change together.
 */
#include "access/game.h"

namespace trelvo {

std::string default_connect_when() { return "lobby"; }

namespace {

// Fills a local map and moves it to out only after every region has been read, so a failure leaves
// out as it was.
Status read_routes(const Json& v, std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected a map");
  std::map<std::string, std::vector<std::string>> routes;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::vector<std::string> texts;
    auto r = json_read(it.value(), texts);
    if (!r) return fail("region `" + it.key() + "`: " + r.error().message);
    routes[it.key()] = std::move(texts);
  }
  out = std::move(routes);
  return {};
}

}  // namespace

Result<Game> Game::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"id", "name", "processes", "connect_when", "routes", "notes", "valve_appid"});
  if (!rec) return fail(rec.error());
  Game g;
  TRELVO_TRY(rec->required("id", g.id));
  TRELVO_TRY(rec->required("name", g.name));
  TRELVO_TRY(rec->required("processes", g.processes));
  TRELVO_TRY(rec->optional("connect_when", g.connect_when));
  if (const Json* routes = rec->find("routes")) {
    auto r = read_routes(*routes, g.routes);
    if (!r) return fail("field `routes`: " + r.error().message);
  }
  TRELVO_TRY(rec->optional("notes", g.notes));
  TRELVO_TRY(rec->optional("valve_appid", g.valve_appid));
  return g;
}

Json Game::to_json() const {
  Json routes_json = Json::object();
  for (const auto& [region, texts] : routes) routes_json[region] = texts;
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["processes"] = processes;
  j["connect_when"] = connect_when;
  j["routes"] = std::move(routes_json);
  j["notes"] = notes;
  // An absent id is written as null instead of leaving the key out.
  j["valve_appid"] = valve_appid ? Json(*valve_appid) : Json(nullptr);
  return j;
}

}  // namespace trelvo
