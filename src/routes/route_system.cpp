#include "routes/route_system.h"

#include <signal.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/tun.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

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
};

}  // namespace

RouteSystem& system_routes() {
  static SystemRoutes routes;
  return routes;
}

Ipv4Net route_net(const GameRoute& route) { return Ipv4Net{Ipv4{ipv4_to_u32(route.addr)}, route.prefix}; }

}  // namespace trelvo
