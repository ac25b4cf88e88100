/*
 * Converts the relay network document between JSON, its text form and the Network struct, and
 * keeps a cached copy on disk. Reading runs from text through json_parse_games_document to
 * Network::from_json, which builds the regions, games and relays; writing runs back through the
 * to_json methods. The store functions take a path, and load_network and save_network apply them
 * to network_path(). A cached file that fails at some step of reading gives no network rather than
 * a partly filled one.
 */
#include "access/network.h"

#include "access/document.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"

namespace trelvo {

Result<Region> Region::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"id", "name"});
  if (!rec) return fail(rec.error());
  Region r;
  TRELVO_TRY(rec->required("id", r.id));
  TRELVO_TRY(rec->required("name", r.name));
  return r;
}

Json Region::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  return j;
}

Result<NetRelay> NetRelay::from_json(const Json& v) {
  // probe_ip and multipath are read as optional, so a relay that lacks either still loads; the
  // four other keys must be present.
  auto rec = JsonRecord::open(v, {"label", "region", "endpoint", "server_public", "probe_ip", "multipath"});
  if (!rec) return fail(rec.error());
  NetRelay r;
  TRELVO_TRY(rec->required("label", r.label));
  TRELVO_TRY(rec->required("region", r.region));
  TRELVO_TRY(rec->required("endpoint", r.endpoint));
  TRELVO_TRY(rec->required("server_public", r.server_public));
  TRELVO_TRY(rec->optional("probe_ip", r.probe_ip));
  TRELVO_TRY(rec->optional("multipath", r.multipath));
  return r;
}

Json NetRelay::to_json() const {
  Json j = Json::object();
  j["label"] = label;
  j["region"] = region;
  j["endpoint"] = endpoint;
  j["server_public"] = server_public;
  j["probe_ip"] = probe_ip;
  // Left out when empty, while probe_ip is written even as an empty string. from_json reads
  // multipath as optional, so a relay written without it still loads.
  if (!multipath.empty()) j["multipath"] = multipath;
  return j;
}

namespace {

// Works for element types with a to_json() method, here Region, Game and NetRelay. An empty vector
// gives [] and not null, so the lists that from_json requires are present in what to_json writes.
template <class T>
Json json_list(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

}  // namespace

Result<Network> Network::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"version", "updated", "regions", "games", "relays", "update_url", "discord_url"});
  if (!rec) return fail(rec.error());
  Network n;
  TRELVO_TRY(rec->required("version", n.version));
  TRELVO_TRY(rec->required("updated", n.updated));
  TRELVO_TRY(rec->required("regions", n.regions));
  TRELVO_TRY(rec->required("games", n.games));
  TRELVO_TRY(rec->required("relays", n.relays));
  TRELVO_TRY(rec->optional("update_url", n.update_url));
  TRELVO_TRY(rec->optional("discord_url", n.discord_url));
  return n;
}

Json Network::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["updated"] = updated;
  j["regions"] = json_list(regions);
  j["games"] = json_list(games);
  j["relays"] = json_list(relays);
  j["update_url"] = update_url;
  j["discord_url"] = discord_url;
  return j;
}

Result<Network> network_from_value(const Json& value) { return Network::from_json(value); }

Result<Network> deserialize_network(std::string_view text) {
  // Text passes through the games document parser first, whereas network_from_value takes a value
  // that is parsed already; both then meet the same checks in from_json.
  auto doc = json_parse_games_document(text);
  if (!doc) return fail(doc.error());
  return Network::from_json(*doc);
}

std::string serialize_network(const Network& network) { return json_pretty(network.to_json()); }

std::filesystem::path network_path() { return home_dir() / "network.json"; }

Status store_save_network(const std::filesystem::path& path, const Network& network) {
  return store_save(path, network);
}

std::optional<Network> store_load_network(const std::filesystem::path& path) {
  auto file = read_document_text(path);
  if (file.state != DocumentText::State::Read) return std::nullopt;
  auto net = deserialize_network(file.text);
  if (!net) {
    store_log_parse_error(path, net.error().message);
    return std::nullopt;
  }
  return std::move(*net);
}

void save_network(const Network& network) {
  if (auto r = store_save_network(network_path(), network); !r)
    log_warn("Trelvo::access", "saving network.json: {}", r.error().message);
}

std::optional<Network> load_network() { return store_load_network(network_path()); }

}  // namespace trelvo
