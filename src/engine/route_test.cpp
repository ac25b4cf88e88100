/*
 * Measures relays one after another and picks the one with the lowest score. Each relay goes
 * through parsing, resolving, a handshake and a series of pings, and the growing result list is
 * published after each. The testing flag is set first and cleared on both ways out.
 */
#include <fmt/format.h>

#include <limits>

#include "engine/engine.h"

namespace trelvo {
namespace {

RouteTest test_relay(EngineSystem& sys, EchoProbe& icmp, const RelayProfile& relay) {
  RouteTest t{relay.label, relay.region, "", std::nullopt, std::nullopt, std::nullopt};
  auto conf = parse_wg_conf(relay.conf);
  if (!conf) {
    t.error = conf.error().message;
    return t;
  }
  auto endpoint = sys.resolve(*conf);
  if (!endpoint) {
    t.error = endpoint.error().message;
    return t;
  }
  t.endpoint = endpoint->text();
  // A failed handshake is noted but the echoes still run, so their figures can be shown; without a
  // handshake the relay gets no score.
  if (auto hs = sys.probe_handshake(*conf, *endpoint, std::chrono::seconds(4)))
    t.handshake_ms = *hs;
  else
    t.error = hs.error().message;
  t.stats = icmp.series(Ipv4{ipv4_to_u32(endpoint->ip)}, 12, std::chrono::milliseconds(80), std::chrono::seconds(1));
  return t;
}

void set_testing(SharedEngineState& state, bool on) {
  std::lock_guard lock(state.mu);
  state.state.testing = on;
}

}  // namespace

void run_route_test(SharedEngineState& state, EngineSystem& sys, const std::vector<RelayProfile>& relays) {
  set_testing(state, true);
  log_event(state, fmt::format("Testing {} relay(s)...", relays.size()));
  auto icmp = sys.open_icmp();
  if (!icmp) {
    log_event(state, icmp.error().message);
    set_testing(state, false);
    return;
  }
  std::vector<RouteTest> results;
  for (const auto& relay : relays) {
    // Measured before the lock is taken, so readers are not held up while a relay is slow to
    // answer.
    results.push_back(test_relay(sys, **icmp, relay));
    std::lock_guard lock(state.mu);
    state.state.tests = results;
  }
  const RouteTest* best = nullptr;
  double best_score = std::numeric_limits<double>::infinity();
  // The strict comparison keeps the earlier relay on a tie. The pointer stays valid because
  // results no longer grows.
  for (const auto& t : results)
    if (auto s = relay_test_score(t); s && *s < best_score) best = &t, best_score = *s;
  if (best)
    log_event(state, fmt::format("Route test done. Best relay: {} ({})", best->label, format_relay_test_line(*best)));
  else
    log_event(state, "Route test done. No relay answered.");
  set_testing(state, false);
}

}  // namespace trelvo
