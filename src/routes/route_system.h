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

  // Sockets bound or connected before the routes moved keep another source address: the
  // kernel translates what leaves through our interface from any source but `tunnel` to
  // it, until remove_translation or the end of this process. Replaces an earlier one.
  virtual Status add_translation(Ipv4 tunnel) = 0;
  // Removes the translation and forgets the flows translated to `tunnel`, so their
  // sockets work on the normal path again; never fails.
  virtual void remove_translation(Ipv4 tunnel) = 0;
  // Forgets the flows from a local address other than `tunnel` into `routes`: the kernel
  // translates a flow it already tracks only when it sees it anew.
  virtual void retrack_flows(const std::vector<GameRoute>& routes, Ipv4 tunnel) = 0;
};

// The system's own route table, interfaces and rights.
RouteSystem& system_routes();

Ipv4Net route_net(const GameRoute& route);

// The nftables table (family ip) that holds the translation.
inline constexpr const char* own_nat_table = "trelvo";

}  // namespace trelvo
