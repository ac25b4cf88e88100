/*
 * Carries out the route code's requests on the running Linux system: policy routing in a table of
 * its own, source translation, and clean-up after sessions that ended. Adding a route puts it in
 * the table, then throw routes for the main table's narrower routes, then the uid rule that makes
 * the table count; removal ends with the rule once no route is left. What was installed is also
 * kept in memory, so later calls can undo it, tell a repeat from a new route and hand existing
 * routes to a translation that starts later. Clean-up of other sessions reads the kernel's own
 * lists instead, because their memory is gone.
 */
#include "routes/route_system.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "platform/game_sockets.h"
#include "platform/nat.h"
#include "platform/tun.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr std::string_view engine_target = "Trelvo::engine";
constexpr std::uint8_t kUdp = 17;

bool into(const std::vector<GameRoute>& routes, Ipv4 a) {
  return std::any_of(routes.begin(), routes.end(), [&](const GameRoute& r) { return r.contains_address(a.value); });
}

// A tracked UDP entry's ends seen from this host: its original source is local, or, when the
// far end's datagram came first, its original destination is.
std::optional<UdpEnds> ends_of(const TrackedFlow& f, const std::vector<AdapterInfo>& adapters) {
  if (f.protocol != kUdp) return std::nullopt;
  // The source is tested first, so a flow between two addresses of this host counts its source as
  // the local end.
  if (has_address(adapters, f.source)) return UdpEnds{f.source, f.source_port, f.destination, f.destination_port};
  if (has_address(adapters, f.destination)) return UdpEnds{f.destination, f.destination_port, f.source, f.source_port};
  return std::nullopt;
}

class SystemRoutes final : public RouteSystem {
 public:
  Status add_route(std::uint64_t luid, const GameRoute& route) override {
    // The table is consulted only once the rule exists, so the route can go in first without yet
    // diverting traffic. The sweep below deletes rules and throw routes only, so it leaves this
    // route in place.
    TRELVO_TRY(trelvo::add_route(luid, route_net(route), own_route_table));
    const bool known = std::find(routes_.begin(), routes_.end(), route) != routes_.end();
    // A rule a killed session left would send its user into this session's tunnel. The
    // one tunnel of this namespace is ours, so every other rule is stale.
    if (!rule_) remove_rules_and_throws();
    // Before the rule, so the user's traffic to the main table's own routes never enters.
    if (!known) yield_to_main(luid, route);
    if (!rule_) {
      const UidRule rule{own_route_table, own_rule_priority, user_, own_rule_protocol};
      // Without the rule the route would have no effect, so a failure takes back the throw routes
      // and the route just added. The route is not yet in routes_ when it is new, so nothing in
      // memory needs undoing.
      if (auto added = add_uid_rule(rule); !added) {
        drop_throws(route);
        (void)trelvo::delete_route(luid, route_net(route), own_route_table);
        log_warn(engine_target, "{}", added.error().message);
        const int err = added.error().code;
        return fail(sys_error_text(fmt::format("adding route {}", route.text()), err), err);
      }
      rule_ = rule;
    }
    if (known) return {};
    routes_.push_back(route);
    // Holding back late replies is an extra: its failure is logged, and the route still counts as
    // added.
    if (nat_)
      if (auto r = nat_->add_route(route_net(route)); !r)
        log_warn(engine_target, "late replies from {} are not held back: {}", route.text(), r.error().message);
    return {};
  }

  Status delete_route(std::uint64_t luid, const GameRoute& route) override {
    auto removed = trelvo::delete_route(luid, route_net(route), own_route_table);
    // Returning here leaves routes_, the throw routes and the rule untouched, so a repeated call
    // can finish the removal.
    if (!removed) return removed;
    // An older version put them in the main table; on our own device they are ours.
    if (std::find(routes_.begin(), routes_.end(), route) == routes_.end())
      TRELVO_TRY(trelvo::delete_route(luid, route_net(route), kMainRouteTable));
    std::erase(routes_, route);
    drop_throws(route);
    if (nat_) (void)nat_->delete_route(route_net(route));
    // The rule goes with the last route. rule_ is cleared even when the kernel refuses the
    // deletion, so the next add_route sweeps the kernel's list of rules again before adding its
    // own.
    if (routes_.empty() && rule_) {
      if (auto r = delete_uid_rule(*rule_); !r) log_warn(engine_target, "{}", r.error().message);
      rule_.reset();
    }
    return {};
  }

  std::optional<std::uint64_t> best_route_luid(std::uint32_t dst) override {
    // The lookup is made as the route user, because the uid rule gives other users a different
    // answer.
    return trelvo::best_route_luid(Ipv4{dst}, user_);
  }

  void set_route_user(std::uint32_t uid) override { user_ = uid; }

  void set_game_processes(std::set<std::uint32_t> pids) override {
    std::lock_guard lock(pids_mu_);
    pids_ = std::move(pids);
  }

  void remove_stale_rules() override {
    // The kernel does not tell whose session a rule belongs to here; the holder of the tunnel
    // device decides it. While there is one, neither rules nor throw routes are touched.
    if (auto pid = tun_holder(own_adapter_name)) {
      log_info(engine_target, "routing rules: process {} holds the tunnel; its rule and routes stay", *pid);
      return;
    }
    remove_rules_and_throws();
  }

  std::vector<Ipv4Net> main_routes_within(const GameRoute& route) override {
    // Answers from memory, so it names just the networks whose throw route was really installed; a
    // route without such networks has no entry and gives an empty list.
    for (const auto& [r, nets] : throws_)
      if (r == route) return nets;
    return {};
  }

  void admit_replies(std::uint64_t luid) override {
    // Only the strict setting, 1, is loosened; with another value there is nothing to change.
    if (reverse_path_filter(own_adapter_name) != 1) return;
    if (auto r = loosen_reverse_path_filter(luid); !r) {
      log_warn(engine_target, "strict reverse-path filtering stays on the tunnel: {}", r.error().message);
      return;
    }
    log_info(engine_target, "strict reverse-path filtering: the tunnel interface's own rp_filter is loose while it is up");
  }

  std::optional<int> reverse_path_drops(std::uint64_t luid, Ipv4 source) override {
    const int rp = reverse_path_filter(own_adapter_name);
    if (rp <= 0) return std::nullopt;
    // The kernel looks the source up as root's own traffic would go.
    const auto back = trelvo::best_route_luid(source, 0u);
    // Strict mode (1) needs the way back to the source to be this very interface, loose mode (2)
    // just needs some route. If the best route back leads out of another interface, setting 1 is
    // returned as the cause of drops, while setting 2 yields none.
    if ((rp == 1 && back != luid) || (rp == 2 && !back)) return rp;
    return std::nullopt;
  }

  std::vector<AdapterInfo> list_adapters() override { return list_ipv4_adapters(); }
  bool is_elevated() override { return trelvo::is_elevated(); }
  void remove_leftover_adapter() override {
    if (!find_interface(own_adapter_name)) return;
    if (auto pid = tun_holder(own_adapter_name)) {
      log_warn("Trelvo::tunnel", "a tunnel is in use: process {} holds the {} adapter; leaving it alone", *pid,
               own_adapter_name);
      return;
    }
    log_warn("Trelvo::tunnel", "removing leftover {} adapter", own_adapter_name);
    (void)delete_interface(own_adapter_name);
  }
  std::optional<std::uint32_t> tunnel_in_use(std::uint32_t journal_pid) override {
    // Signal 0 delivers nothing and only tests that the process can be signalled. Zero must be
    // excluded first, since kill would take it as the caller's whole process group. The executable
    // check guards against a pid that was reused by an unrelated program after the writer ended.
    if (journal_pid != 0 && journal_pid != static_cast<std::uint32_t>(::getpid()) &&
        ::kill(static_cast<pid_t>(journal_pid), 0) == 0 && runs_own_executable(journal_pid))
      return journal_pid;
    return tun_holder(own_adapter_name);
  }

  Status add_translation(Ipv4 tunnel) override {
    // The earlier translation is dropped before the new one is installed, because both use the
    // same table name.
    nat_.reset();
    auto nat = SourceNat::install(own_nat_table, own_adapter_name, tunnel);
    if (!nat) return fail(nat.error());
    nat_ = std::move(*nat);
    // add_route passes routes on only while a translation exists, so those installed earlier are
    // handed over here.
    for (const auto& r : routes_) (void)nat_->add_route(route_net(r));
    if (auto recorded = record_translation(own_nat_table, tunnel); !recorded)
      log_warn(engine_target, "the translated address is not recorded for a later clean-up: {}",
               recorded.error().message);
    return {};
  }

  void remove_translation(Ipv4 tunnel) override {
    // The table has to go before the flows are forgotten: a flow forgotten while it still stood
    // would be translated again at its next packet. Removal by name also covers a table that nat_
    // does not hold.
    nat_.reset();
    if (auto r = remove_nat_table(own_nat_table); !r)
      log_debug(engine_target, "address translation table: {}", r.error().message);
    const GameSockets game(game_pids(), user_);
    if (!game.empty()) {
      const auto adapters = list_ipv4_adapters();
      auto forgotten = forget_tracked_flows([&](const TrackedFlow& f) {
        // A translated flow is recognised by its replies being addressed to the tunnel. The socket
        // check then leaves flows of other programs alone, even when they were translated to the
        // same address.
        if (!f.source_translated || f.reply_destination != tunnel) return false;
        const auto ends = ends_of(f, adapters);
        return ends && game.holds(*ends);
      });
      if (!forgotten) log_debug(engine_target, "translated flows: {}", forgotten.error().message);
      else if (*forgotten > 0) log_info(engine_target, "{} translated flow(s) back on the normal path", *forgotten);
    }
    forget_translation_record(own_nat_table);
  }

  // Every untranslated entry of a game socket to a game route moves, whichever end spoke
  // first; late replies to its socket are held back before any entry is forgotten.
  void retrack_flows(const std::vector<GameRoute>& routes, Ipv4 tunnel) override {
    // Forgetting a flow helps only if a translation is there to catch it when it is tracked anew.
    if (!nat_) return;
    const GameSockets game(game_pids(), user_);
    if (game.empty()) return;
    const auto adapters = list_ipv4_adapters();
    // A connected socket tracked from no datagram yet is held too: its server's next one
    // would start an entry the wrong way round.
    std::vector<LocalEnd> quiet;
    // Sockets already bound to the tunnel's address need no translation and are passed over, as
    // are those whose remote end lies outside the routes.
    for (const UdpEnds& e : game.connected_flows())
      if (e.local != tunnel && into(routes, e.remote)) quiet.push_back({e.local, e.local_port});
    if (auto held = nat_->hold_late_replies(quiet); !held)
      log_warn(engine_target, "late replies to the game's sockets are not held back: {}", held.error().message);
    auto forgotten = forget_tracked_flows(
        [&](const TrackedFlow& f) {
          // Flows already translated to this tunnel are skipped, so a call for further routes does
          // not disturb those moved before.
          if (f.source_translated && f.reply_destination == tunnel) return false;
          const auto ends = ends_of(f, adapters);
          return ends && ends->local != tunnel && into(routes, ends->remote) && game.holds(*ends);
        },
        [&](const std::vector<TrackedFlow>& moving) {
          std::vector<LocalEnd> sockets;
          for (const auto& f : moving)
            if (const auto ends = ends_of(f, adapters)) sockets.push_back({ends->local, ends->local_port});
          return nat_->hold_late_replies(sockets);
        });
    if (!forgotten) log_warn(engine_target, "flows opened before the routes stay as they were: {}", forgotten.error().message);
    else if (*forgotten > 0) log_info(engine_target, "{} flow(s) opened before the routes move into the tunnel", *forgotten);
  }

  void recover_translation(std::optional<Ipv4> journal_address) override {
    nat_.reset();
    if (auto r = remove_nat_table(own_nat_table); !r) log_warn(engine_target, "{}; it is left alone", r.error().message);
    const auto recorded = recorded_translation(own_nat_table);
    // The address must be both recorded and named by the journal, and the two must agree, before
    // flows are touched. An absent journal address never equals a recorded one. On this way out
    // the record is kept.
    if (!recorded || recorded != journal_address) {
      log_warn(engine_target,
               "the route journal names the translated address {}, which the helper did not record; tracked flows "
               "are left as they are",
               journal_address ? journal_address->text() : "none");
      return;
    }
    const auto adapters = list_ipv4_adapters();
    auto forgotten = forget_tracked_flows([&](const TrackedFlow& f) {
      // The ended session's game processes are not known here, so the match is on addresses alone:
      // translated to the recorded address, and coming from that address or one this host still
      // has.
      return f.source_translated && f.reply_destination == *recorded &&
             (f.source == *recorded || has_address(adapters, f.source));
    });
    if (!forgotten) log_debug(engine_target, "translated flows: {}", forgotten.error().message);
    else if (*forgotten > 0) log_info(engine_target, "{} translated flow(s) back on the normal path", *forgotten);
    forget_translation_record(own_nat_table);
  }

 private:
  // Rules go before throw routes: in the other order, a user's traffic could briefly reach the
  // game routes without the exceptions that send it back to the main table. A failed listing
  // counts as empty, so the remaining steps still run.
  void remove_rules_and_throws() {
    auto rules = list_uid_rules(own_route_table, own_rule_protocol);
    if (!rules) log_warn(engine_target, "routing rules: {}", rules.error().message);
    for (const auto& rule : rules.value_or(std::vector<UidRule>{})) {
      log_info(engine_target, "removing the routing rule of a session that ended (user {})", rule.uid);
      if (auto r = delete_uid_rule(rule); !r) log_warn(engine_target, "{}", r.error().message);
    }
    // The memory is cleared along with the kernel's state, so add_route sees no rule and installs
    // a fresh one.
    rule_.reset();
    throws_.clear();
    auto routes = list_table_routes(own_route_table);
    for (const auto& r : routes.value_or(std::vector<TableRoute>{}))
      if (r.is_throw)
        if (auto d = delete_throw_route(r.net, own_route_table); !d) log_warn(engine_target, "{}", d.error().message);
  }

  // Throw routes in our table for the main table's more specific routes: a lookup that
  // meets one goes on to the main table. They are taken when the game route goes in (at
  // Turn ON and at each learned route); a route the main table gains later is not seen.
  void yield_to_main(std::uint64_t luid, const GameRoute& route) {
    const Ipv4Net game = route_net(route);
    auto main = list_table_routes(kMainRouteTable);
    if (!main) {
      log_warn(engine_target, "more specific routes of the main table are not kept: {}", main.error().message);
      return;
    }
    std::vector<Ipv4Net> nets;
    for (const auto& r : *main) {
      // Keeps routes strictly narrower than the game route and inside it, leaving out those that
      // already use the tunnel. For a /16 game route, a /24 within it qualifies, but another /16,
      // a /8 around it or the default route does not.
      if (r.is_throw || r.oif == luid || r.net.prefix <= game.prefix || !game.contains(r.net.network())) continue;
      if (auto t = add_throw_route(r.net, own_route_table); !t) {
        log_warn(engine_target, "{}: the user's traffic to it takes the tunnel", t.error().message);
        continue;
      }
      log_info(engine_target, "{} stays on the main table's route inside game route {}", r.net.text(), route.text());
      // Only networks whose throw route went in are remembered, so drop_throws does not try to
      // delete others.
      nets.push_back(r.net);
    }
    if (!nets.empty()) throws_.emplace_back(route, std::move(nets));
  }

  void drop_throws(const GameRoute& route) {
    auto it = std::find_if(throws_.begin(), throws_.end(), [&](const auto& t) { return t.first == route; });
    if (it == throws_.end()) return;
    const std::vector<Ipv4Net> nets = std::move(it->second);
    // The entry is erased before the loop so that the sharing test sees the other game routes
    // alone. If a /16 and a /20 game route both contain the same /24, dropping the /20 leaves the
    // throw route in place for the /16, and dropping the /16 later deletes it.
    throws_.erase(it);
    for (const auto& net : nets) {
      const bool shared = std::any_of(throws_.begin(), throws_.end(), [&](const auto& t) {
        return std::find(t.second.begin(), t.second.end(), net) != t.second.end();
      });
      if (!shared)
        if (auto d = delete_throw_route(net, own_route_table); !d) log_warn(engine_target, "{}", d.error().message);
    }
  }

  // Returns a copy, so the slow socket and flow work runs without the lock and on one unchanging
  // set.
  std::set<std::uint32_t> game_pids() {
    std::lock_guard lock(pids_mu_);
    return pids_;
  }

  // Only the engine thread changes routes; the game's processes come from another.
  std::optional<SourceNat> nat_;
  // Routes this object added and has not removed, each once and in order of adding; an empty list
  // is what lets the rule go.
  std::vector<GameRoute> routes_;
  std::optional<UidRule> rule_;
  // For each game route that has any, the networks given back to the main table. One network may
  // appear under several game routes.
  std::vector<std::pair<GameRoute, std::vector<Ipv4Net>>> throws_;
  std::uint32_t user_ = static_cast<std::uint32_t>(::getuid());
  std::mutex pids_mu_;
  std::set<std::uint32_t> pids_;
};

}  // namespace

RouteSystem& system_routes() {
  // Built at the first call and shared by all callers, so they see the same routes, rule and
  // translation.
  static SystemRoutes routes;
  return routes;
}

Ipv4Net route_net(const GameRoute& route) { return Ipv4Net{Ipv4{ipv4_to_u32(route.addr)}, route.prefix}; }

}  // namespace trelvo
