/*
 * Puts a session's game routes on the tunnel interface as one step that either holds completely or
 * is rolled back, and takes them off again. install_game_routes records its plan in the journal
 * first, then sets up translation, adds routes, asks the system where a test address would go, and
 * finally picks up older flows. The remaining functions filter routes before they get that far and
 * sort interfaces into our own and those of other VPNs.
 */
#include "routes/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/utf8.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr std::string_view engine_target = "Trelvo::engine";

// Takes only the routes that were really added, so a route that failed because it existed already
// is not deleted. Errors are ignored because the caller is reporting the first one. The journal
// goes last: if the process dies midway, recovery still has its record.
void undo(RouteSystem& sys, std::uint64_t luid, Ipv4 tunnel, const std::vector<GameRoute>& added) {
  for (const auto& r : added) (void)sys.delete_route(luid, r);
  sys.remove_translation(tunnel);
  remove_route_journal();
}

// Without it the tunnel still serves every socket opened from now on.
bool translate(RouteSystem& sys, Ipv4 tunnel) {
  auto r = sys.add_translation(tunnel);
  if (!r)
    log_warn(engine_target,
             "no address translation ({}): sockets opened before Turn ON keep their own address, which the relay "
             "does not answer",
             r.error().message);
  return r.ok();
}

// The check asks about an address the tunnel should carry: one that no more specific
// route of the main table keeps.
std::optional<std::uint32_t> first_test_address(RouteSystem& sys, const std::vector<GameRoute>& routes) {
  for (const auto& r : routes) {
    const auto kept = sys.main_routes_within(r);
    const std::uint64_t last = route_net(r).last().value;
    std::uint64_t at = route_test_address(r);
    for (bool moved = true; moved && at <= last;) {
      moved = false;
      for (const auto& k : kept)
        if (at <= last && k.contains(Ipv4{std::uint32_t(at)})) at = std::uint64_t(k.last().value) + 1, moved = true;
    }
    if (at <= last) return std::uint32_t(at);
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> install_game_routes(RouteSystem& sys, std::uint64_t luid, Ipv4 tunnel,
                                          const std::vector<GameRoute>& routes) {
  // Written before any change to the system, so a crash at a later step leaves something to
  // recover from, and a failed write leaves nothing to undo.
  if (auto saved = save_route_journal(make_route_journal(luid, routes, tunnel)); !saved)
    return fail(fmt::format("could not write the route journal: {}", saved.error().message));
  const bool translated = translate(sys, tunnel);

  const auto start = std::chrono::steady_clock::now();
  std::vector<GameRoute> added;
  for (const auto& r : routes) {
    if (auto ok = sys.add_route(luid, r); !ok) {
      undo(sys, luid, tunnel, added);
      return fail(ok.error());
    }
    added.push_back(r);
  }
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  // With no routes, or with each one fully covered by more specific ones, there is no address to
  // ask about and the check is skipped.
  if (const auto test_at = first_test_address(sys, routes)) {
    const std::uint32_t test = *test_at;
    const auto best = sys.best_route_luid(test);
    // No route at all counts as a failure too, and shows as "None" in the message.
    if (!best || *best != luid) {
      undo(sys, luid, tunnel, added);
      const std::string chosen = best ? fmt::format("Some({})", *best) : "None";
      return fail(fmt::format(
          "The system still sends {} elsewhere (interface {}); another VPN or a more specific route is overriding Trelvo",
          ipv4_text(ipv4_from_u32(test)), chosen));
    }
    log_info(engine_target, "route check: {} -> tunnel adapter (ok)", ipv4_text(ipv4_from_u32(test)));
  }
  // Flows are touched only once the routes have passed the check, as no rollback follows this
  // point.
  if (translated) sys.retrack_flows(routes, tunnel);
  return ms;
}

// The journal is left in place here, unlike in undo.
void remove_game_routes(RouteSystem& sys, std::uint64_t luid, Ipv4 tunnel, const std::vector<GameRoute>& routes) {
  for (const auto& r : routes)
    if (auto ok = sys.delete_route(luid, r); !ok) log_warn(engine_target, "{}", ok.error().message);
  sys.remove_translation(tunnel);
}

std::uint32_t route_test_address(const GameRoute& route) {
  // In a /32, network + 1 would already lie outside the route.
  return route.prefix <= 30 ? route.network() + 1 : route.network();
}

std::vector<GameRoute> admissible_routes(const std::vector<GameRoute>& routes) {
  std::vector<GameRoute> out;
  for (const auto& r : routes) {
    auto checked = parse_route_cidr(r.text());
    if (!checked) {
      log_warn(engine_target, "refusing game route {}: {}", r.text(), checked.error().message);
      continue;
    }
    out.push_back(*checked);
  }
  return out;
}

std::optional<std::string> describe_other_vpn_adapter(const AdapterInfo& adapter) {
  static constexpr const char* keywords[] = {"wireguard", "wintun",  "tap-windows", "tap-",     "openvpn", "nordlynx",
                                             "tailscale", "zerotier", "expressvpn",  "proton", "mullvad", "exitlag"};
  // The name test has to precede the TUN test, which a tunnel device of ours would otherwise meet.
  if (!adapter.up || adapter.name.starts_with("Trelvo")) return std::nullopt;
  // Most VPNs on this system run over a TUN or TAP device under a name of their own.
  if (adapter.tun) return fmt::format("{} ({})", adapter.name, adapter.description);
  // The keywords are lower case, so the text is lowered to match; a hit anywhere in name or
  // description is enough.
  const std::string text = ascii_lower(adapter.name + " " + adapter.description);
  for (const char* k : keywords)
    if (text.find(k) != std::string::npos) return fmt::format("{} ({})", adapter.name, adapter.description);
  return std::nullopt;
}

std::vector<AdapterInfo> filter_own_adapters(std::vector<AdapterInfo> adapters) {
  std::erase_if(adapters, [](const AdapterInfo& a) { return !a.name.starts_with(own_adapter_name); });
  return adapters;
}

}  // namespace trelvo
