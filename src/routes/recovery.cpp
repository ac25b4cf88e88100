#include "routes/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::engine";

// Interface numbers are reused: the journal's interface is ours only while it is still
// our TUN device under our name.
bool is_own_tunnel(const AdapterInfo& a) { return a.name == own_adapter_name && a.description == "tun"; }

// Only our own table is ever removed, whatever the journal names, and tracked flows are
// forgotten only for the address the helper recorded itself.
void remove_translation(RouteSystem& sys, const RouteJournal& j) {
  if (!j.nat_table || !sys.is_elevated()) return;
  if (*j.nat_table != own_nat_table) {
    log_warn(target, "route journal names the translation table \"{}\", which is not Trelvo's; it is left alone",
             *j.nat_table);
    return;
  }
  sys.recover_translation(j.nat_address ? Ipv4::parse(*j.nat_address) : std::nullopt);
}

// The rule outlives the tunnel. Whatever the journal names, only rules with our mark into
// our table are removed, and those whoever's journal it was.
void remove_rule(RouteSystem& sys, const RouteJournal& j) {
  if (!sys.is_elevated()) return;
  if (j.route_table && (*j.route_table != own_route_table || j.rule_priority != std::optional(own_rule_priority)))
    log_warn(target, "route journal names the routing table {} and rule {}, which are not Trelvo's; they are left alone",
             *j.route_table, j.rule_priority ? std::to_string(*j.rule_priority) : "none");
  sys.remove_stale_rules();
}

std::optional<std::string> gone(RouteSystem& sys, const char* why, const RouteJournal& j) {
  log_info(target, "route journal: interface {} {}", j.adapter_luid, why);
  // The rule and the translation table are one per network namespace: while another
  // session's tunnel is up, they are that session's.
  if (auto pid = sys.tunnel_in_use(0))
    log_info(target, "route journal: process {} runs a tunnel now; its rule and translation stay", *pid);
  else {
    remove_rule(sys, j);
    remove_translation(sys, j);
  }
  remove_route_journal();
  return "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.";
}

}  // namespace

std::optional<std::string> recover_leftover_routes() { return recover_leftover_routes(system_routes()); }

std::optional<std::string> recover_leftover_routes(RouteSystem& sys) {
  auto journal = load_route_journal();
  if (!journal) {
    // The journal of a killed session is in its own user's home; its rule is not.
    if (sys.is_elevated()) sys.remove_stale_rules();
    return std::nullopt;
  }

  const auto adapters = sys.list_adapters();
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [&](const AdapterInfo& a) { return a.luid == journal->adapter_luid; });
  if (it == adapters.end()) return gone(sys, "no longer exists", *journal);
  if (journal->adapter_name != own_adapter_name || !is_own_tunnel(*it)) {
    log_warn(target, "route journal names interface {} ({} \"{}\"), which is not Trelvo's tunnel; its routes are left alone",
             journal->adapter_luid, it->description, it->name);
    return gone(sys, "is not ours", *journal);
  }
  // A live tunnel keeps its routes: on this system the device exists only while its
  // process holds it, so the journal is not a leftover.
  if (auto pid = sys.tunnel_in_use(journal->pid)) {
    log_info(target, "route journal: interface {} belongs to a running tunnel (process {})", journal->adapter_luid, *pid);
    return fmt::format("A Trelvo tunnel is in use (process {}); its adapter and routes were left as they are.", *pid);
  }
  if (!sys.is_elevated()) return "Routes from an unexpected exit are still installed. Click Repair (needs administrator).";

  std::size_t failed = 0;
  for (const auto& text : journal->routes) {
    auto route = parse_route_cidr(text);
    if (!route) continue;
    if (!sys.delete_route(journal->adapter_luid, *route)) ++failed;
  }
  sys.remove_leftover_adapter();
  remove_rule(sys, *journal);
  remove_translation(sys, *journal);
  remove_route_journal();
  if (failed > 0) return fmt::format("Recovered after an unexpected exit, but {} route(s) could not be removed.", failed);
  return fmt::format("Recovered after an unexpected exit: {} leftover route(s) removed.", journal->routes.size());
}

}  // namespace trelvo
