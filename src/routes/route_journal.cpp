/*
 * Builds the record of the game routes this process installs, converts it to and from JSON and
 * keeps it in one file under the home directory. make_route_journal fills a record,
 * save_route_journal stores it, and load_route_journal gives it back to a later start until
 * remove_route_journal deletes it.
 */
#include "routes/route_journal.h"

#include <unistd.h>

#include <system_error>

#include "core/home.h"
#include "core/store.h"
#include "core/text.h"
#include "routes/route_system.h"

namespace trelvo {

Json RouteJournal::to_json() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["adapter_name"] = adapter_name;
  j["adapter_luid"] = adapter_luid;
  j["routes"] = routes;
  j["created"] = created;
  // An unset value leaves its key out entirely, so it reads back as absent and not as empty or
  // zero.
  if (nat_table) j["nat_table"] = *nat_table;
  if (nat_address) j["nat_address"] = *nat_address;
  if (route_table) j["route_table"] = *route_table;
  if (rule_priority) j["rule_priority"] = *rule_priority;
  return j;
}

// Stops at the first required key that fails and returns that error. Since an array is matched by
// position, the order of the key list is part of the format: a key put in the middle would shift
// the values after it.
Result<RouteJournal> RouteJournal::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"pid", "adapter_name", "adapter_luid", "routes", "created", "nat_table", "nat_address",
                                       "route_table", "rule_priority"},
                              "struct RouteJournal");
  if (!rec) return fail(rec.error());
  RouteJournal j;
  TRELVO_TRY(rec->required("pid", j.pid));
  TRELVO_TRY(rec->required("adapter_name", j.adapter_name));
  TRELVO_TRY(rec->required("adapter_luid", j.adapter_luid));
  TRELVO_TRY(rec->required("routes", j.routes));
  TRELVO_TRY(rec->required("created", j.created));
  TRELVO_TRY(rec->optional("nat_table", j.nat_table));
  TRELVO_TRY(rec->optional("nat_address", j.nat_address));
  TRELVO_TRY(rec->optional("route_table", j.route_table));
  TRELVO_TRY(rec->optional("rule_priority", j.rule_priority));
  return j;
}

RouteJournal make_route_journal(std::uint64_t luid, const std::vector<GameRoute>& routes,
                                std::optional<Ipv4> tunnel) {
  RouteJournal j;
  j.pid = static_cast<std::uint32_t>(::getpid());
  j.adapter_name = own_adapter_name;
  j.adapter_luid = luid;
  for (const auto& r : routes) j.routes.push_back(r.text());
  j.created = utc_now_text();
  j.route_table = own_route_table;
  j.rule_priority = own_rule_priority;
  // The two translation values are set together or not at all, while the table and the rule above
  // are recorded in each new journal.
  if (tunnel) {
    j.nat_table = own_nat_table;
    j.nat_address = tunnel->text();
  }
  return j;
}

std::filesystem::path route_journal_path() { return home_dir() / "routes-owned.json"; }

Status save_route_journal(const RouteJournal& j) { return store_save(route_journal_path(), j); }

std::optional<RouteJournal> load_route_journal() { return store_load<RouteJournal>(route_journal_path()); }

void remove_route_journal() {
  // The overload with an error code reports a missing file there instead of throwing.
  std::error_code ec;
  std::filesystem::remove(route_journal_path(), ec);
}

std::string serialize_route_journal(const RouteJournal& j) { return json_pretty(j.to_json()); }

Result<RouteJournal> deserialize_route_journal(std::string_view text) {
  auto v = json_parse(text);
  if (!v) return fail(v.error());
  return RouteJournal::from_json(*v);
}

}  // namespace trelvo
