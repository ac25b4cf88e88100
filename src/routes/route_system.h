#pragma once
// What the route code asks of the system, behind one interface so the undo and
// recovery rules can be tested against a route table in memory.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/result.h"
#include "platform/sys.h"
#include "routes/game_route.h"

namespace trelvo {

class RouteSystem {
 public:
  virtual ~RouteSystem() = default;
  // Game routes live in a table of ours that only the route user's own traffic consults:
  // the first route adds the rule that leads there, the removal of the last one takes it
  // away. "adding route {net} failed (system error {errno})"; a route already ours is
  // success.
  virtual Status add_route(std::uint64_t luid, const GameRoute& route) = 0;
  // "removing route {net} failed (system error {errno})"; a route already gone is success.
  virtual Status delete_route(std::uint64_t luid, const GameRoute& route) = 0;
  // The interface of the best route to `dst` (host order) as the route user's sockets see
  // it, none when no route.
  virtual std::optional<std::uint64_t> best_route_luid(std::uint32_t dst) = 0;
  // The user whose own processes take the game routes: this process's user unless a
  // helper serves another.
  virtual void set_route_user(std::uint32_t /*uid*/) {}
  // The game's processes: only the flows of their sockets are moved and moved back.
  virtual void set_game_processes(std::set<std::uint32_t> /*pids*/) {}
  // Removes every rule of ours that leads to our table, and the throw routes there, that
  // no live tunnel holds, whoever's they were: one "TrelvoHQ" serves the whole network
  // namespace, so while another process holds it, what is there is that tunnel's and
  // stays. Never fails.
  virtual void remove_stale_rules() {}
  // The main table's routes inside a game route and more specific than it: the user's
  // traffic to them keeps the main table's way, as the longest prefix wins across all
  // routes on the system the routes were designed for.
  virtual std::vector<Ipv4Net> main_routes_within(const GameRoute& /*route*/) { return {}; }
  // Replies through the tunnel pass the reverse-path check that strict rp_filter makes: the
  // kernel's reverse lookup runs as root, which our rule does not send into our table.
  // The interface's own setting dies with it.
  virtual void admit_replies(std::uint64_t /*luid*/) {}
  // The rp_filter in force on the interface when it drops replies from `source`.
  virtual std::optional<int> reverse_path_drops(std::uint64_t /*luid*/, Ipv4 /*source*/) { return std::nullopt; }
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
  // kernel translates what this host sends through our interface from any source but
  // `tunnel` to it, until remove_translation or the end of this process. Replaces an
  // earlier one; the address is recorded where only root writes.
  virtual Status add_translation(Ipv4 tunnel) = 0;
  // Removes the translation and forgets the game's flows translated to `tunnel`, so their
  // sockets work on the normal path again; never fails.
  virtual void remove_translation(Ipv4 tunnel) = 0;
  // Forgets the game's flows into `routes` from a local address other than `tunnel`: the
  // kernel translates a flow it already tracks only when it sees it anew.
  virtual void retrack_flows(const std::vector<GameRoute>& routes, Ipv4 tunnel) = 0;
  // After an unexpected exit: removes our marked translation table, and forgets every local
  // flow translated to the address recorded for it when the journal names that address
  // (`journal_address`). Never fails; what it leaves alone is logged.
  virtual void recover_translation(std::optional<Ipv4> /*journal_address*/) {}
};

// The system's own route table, interfaces and rights.
RouteSystem& system_routes();

Ipv4Net route_net(const GameRoute& route);

// The nftables table (family ip) that holds the translation.
inline constexpr const char* own_nat_table = "trelvo";
// The routing table of the game routes, the priority of the rule that leads to it (before
// the main table's), and the mark our rules carry.
inline constexpr std::uint32_t own_route_table = 21586;
inline constexpr std::uint32_t own_rule_priority = 21586;
inline constexpr std::uint8_t own_rule_protocol = 116;

}  // namespace trelvo
