#pragma once
// What the route code asks of the system, behind one interface so the undo and
// recovery rules can be tested against a route table in memory.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/sys.h"
#include "routes/game_route.h"

namespace trelvo {

class RouteSystem {
 public:
  virtual ~RouteSystem() = default;
  // "adding route {net} failed (system error {errno})"; a route already ours is success.
  virtual Status add_route(std::uint64_t luid, const GameRoute& route) = 0;
  // "removing route {net} failed (system error {errno})"; a route already gone is success.
  virtual Status delete_route(std::uint64_t luid, const GameRoute& route) = 0;
  // The interface of the system's best route to `dst` (host order), none when no route.
  virtual std::optional<std::uint64_t> best_route_luid(std::uint32_t dst) = 0;
  virtual std::vector<AdapterInfo> list_adapters() = 0;
  virtual bool is_elevated() = 0;
  // Removes an interface "TrelvoHQ" left by an earlier run; never fails. One that a live
  // process holds is a running tunnel and stays.
  virtual void remove_leftover_adapter() = 0;
  // The process still running the tunnel of a journal: its writer `journal_pid` when that
  // process is alive and runs our executable, else another process holding "TrelvoHQ".
  // This process itself never counts (its start-up runs before its own tunnel).
  virtual std::optional<std::uint32_t> tunnel_in_use(std::uint32_t /*journal_pid*/) { return std::nullopt; }
};

// The system's own route table, interfaces and rights.
RouteSystem& system_routes();

Ipv4Net route_net(const GameRoute& route);

}  // namespace trelvo
