#include "routes/route_system.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.h"
#include "platform/nat.h"
#include "platform/tun.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr std::string_view engine_target = "Trelvo::engine";

bool is_local(const std::vector<AdapterInfo>& adapters, Ipv4 a) {
  return std::any_of(adapters.begin(), adapters.end(), [&](const AdapterInfo& i) {
    return std::any_of(i.addresses.begin(), i.addresses.end(), [&](const Ipv4Net& n) { return n.addr == a; });
  });
}

bool into(const std::vector<GameRoute>& routes, Ipv4 a) {
  return std::any_of(routes.begin(), routes.end(), [&](const GameRoute& r) { return r.contains_address(a.value); });
}

class SystemRoutes final : public RouteSystem {
 public:
  Status add_route(std::uint64_t luid, const GameRoute& route) override {
    return trelvo::add_route(luid, route_net(route));
  }
  Status delete_route(std::uint64_t luid, const GameRoute& route) override {
    return trelvo::delete_route(luid, route_net(route));
  }
  std::optional<std::uint64_t> best_route_luid(std::uint32_t dst) override { return trelvo::best_route_luid(Ipv4{dst}); }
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
    if (journal_pid != 0 && journal_pid != static_cast<std::uint32_t>(::getpid()) &&
        ::kill(static_cast<pid_t>(journal_pid), 0) == 0 && runs_own_executable(journal_pid))
      return journal_pid;
    return tun_holder(own_adapter_name);
  }

  Status add_translation(Ipv4 tunnel) override {
    nat_.reset();
    auto nat = SourceNat::install(own_nat_table, own_adapter_name, tunnel);
    if (!nat) return fail(nat.error());
    nat_ = std::move(*nat);
    return {};
  }

  void remove_translation(Ipv4 tunnel) override {
    nat_.reset();
    if (auto r = remove_nat_table(own_nat_table); !r)
      log_debug(engine_target, "address translation table: {}", r.error().message);
    const auto adapters = list_ipv4_adapters();
    auto forgotten = forget_tracked_flows([&](const TrackedFlow& f) {
      return f.source_translated && f.reply_destination == tunnel && (f.source == tunnel || is_local(adapters, f.source));
    });
    if (!forgotten) log_debug(engine_target, "translated flows: {}", forgotten.error().message);
    else if (*forgotten > 0) log_info(engine_target, "{} translated flow(s) back on the normal path", *forgotten);
  }

  void retrack_flows(const std::vector<GameRoute>& routes, Ipv4 tunnel) override {
    const auto adapters = list_ipv4_adapters();
    auto forgotten = forget_tracked_flows([&](const TrackedFlow& f) {
      return f.source != tunnel && !(f.source_translated && f.reply_destination == tunnel) &&
             into(routes, f.destination) && is_local(adapters, f.source);
    });
    if (!forgotten) log_warn(engine_target, "flows opened before the routes stay as they were: {}", forgotten.error().message);
    else if (*forgotten > 0) log_info(engine_target, "{} flow(s) opened before the routes move into the tunnel", *forgotten);
  }

 private:
  std::optional<SourceNat> nat_;  // only the engine thread changes routes
};

}  // namespace

RouteSystem& system_routes() {
  static SystemRoutes routes;
  return routes;
}

Ipv4Net route_net(const GameRoute& route) { return Ipv4Net{Ipv4{ipv4_to_u32(route.addr)}, route.prefix}; }

}  // namespace trelvo
