#pragma once
// The route journal "routes-owned.json": the game routes one process installed, written
// before the routes and deleted after they are gone, so the next start can undo a crash.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/net.h"
#include "routes/game_route.h"

namespace trelvo {

inline constexpr const char* own_adapter_name = "TrelvoHQ";

struct RouteJournal {
  std::uint32_t pid = 0;
  std::string adapter_name;
  std::uint64_t adapter_luid = 0;
  std::vector<std::string> routes;  // text form, in install order
  std::string created;
  // The address translation of the tunnel: our nftables table and the tunnel's address
  // it translated to. Absent in journals written without one.
  std::optional<std::string> nat_table;
  std::optional<std::string> nat_address;
  // The routing table of the routes and the priority of the rule that leads to it. Absent
  // in journals whose routes were in the main table.
  std::optional<std::uint32_t> route_table;
  std::optional<std::uint32_t> rule_priority;

  Json to_json() const;
  // The first five keys required, the translation's and the table's optional; unknown keys skipped; an
  // array of the values in key order is accepted.
  static Result<RouteJournal> from_json(const Json& v);
  bool operator==(const RouteJournal&) const = default;
};

// This process, our adapter, the routes' texts, our table and rule, and the time now; with
// a tunnel address, the translation to it.
RouteJournal make_route_journal(std::uint64_t luid, const std::vector<GameRoute>& routes,
                                std::optional<Ipv4> tunnel = std::nullopt);

std::filesystem::path route_journal_path();
Status save_route_journal(const RouteJournal& j);
// Absent for a missing, unreadable or unparsable file (the store logs the last).
std::optional<RouteJournal> load_route_journal();
// Every failure, a missing file included, is ignored.
void remove_route_journal();

std::string serialize_route_journal(const RouteJournal& j);
Result<RouteJournal> deserialize_route_journal(std::string_view text);

}  // namespace trelvo
