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
#include "routes/game_route.h"

namespace trelvo {

inline constexpr const char* own_adapter_name = "TrelvoHQ";

struct RouteJournal {
  std::uint32_t pid = 0;
  std::string adapter_name;
  std::uint64_t adapter_luid = 0;
  std::vector<std::string> routes;  // text form, in install order
  std::string created;

  Json to_json() const;
  // All five keys required; unknown keys skipped; an array of the five values is accepted.
  static Result<RouteJournal> from_json(const Json& v);
  bool operator==(const RouteJournal&) const = default;
};

// This process, our adapter, the routes' texts and the time now.
RouteJournal make_route_journal(std::uint64_t luid, const std::vector<GameRoute>& routes);

std::filesystem::path route_journal_path();
Status save_route_journal(const RouteJournal& j);
// Absent for a missing, unreadable or unparsable file (the store logs the last).
std::optional<RouteJournal> load_route_journal();
// Every failure, a missing file included, is ignored.
void remove_route_journal();

std::string serialize_route_journal(const RouteJournal& j);
Result<RouteJournal> deserialize_route_journal(std::string_view text);

}  // namespace trelvo
