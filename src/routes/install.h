#pragma once
// Installing and removing a session's game routes on the tunnel interface, the rules a
// route from a command must pass first, and other VPN products' interfaces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "routes/game_route.h"
#include "routes/route_system.h"

namespace trelvo {

// Writes the journal, puts the address translation to `tunnel` in place (a kernel
// without it is logged and the install goes on), adds every route, checks that the first
// one leads into the tunnel, and has the flows opened before picked up again. The
// milliseconds the adding took, or the message; on failure nothing this call added
// stays and the journal is gone.
Result<std::uint64_t> install_game_routes(RouteSystem& sys, std::uint64_t luid, Ipv4 tunnel,
                                          const std::vector<GameRoute>& routes);

// Deletes each route (failures are logged as warnings and the next route is tried), then
// removes the translation to `tunnel`.
void remove_game_routes(RouteSystem& sys, std::uint64_t luid, Ipv4 tunnel, const std::vector<GameRoute>& routes);

// The address the check asks about: network + 1 up to /30, the network itself beyond.
std::uint32_t route_test_address(const GameRoute& route);

// The routes of a command that the route text rules accept (a route that is too broad
// or reserved never reaches the route table), in their network form and given order.
// Each refused route is logged with its reason.
std::vector<GameRoute> admissible_routes(const std::vector<GameRoute>& routes);

// "{name} ({description})" for an interface that is up, not ours, and whose name or
// description names another VPN or tunnel product.
std::optional<std::string> describe_other_vpn_adapter(const AdapterInfo& adapter);
// The interfaces whose name begins with "TrelvoHQ".
std::vector<AdapterInfo> filter_own_adapters(std::vector<AdapterInfo> adapters);

}  // namespace trelvo
