/*
 * Finds the first relay whose tunnel passes the checks, and installs the game routes on a tunnel.
 * Relays are tried in the given order; each trial parses the configuration, resolves the endpoint,
 * opens a tunnel and checks its stability and then its forwarding. A trial that fails adds its
 * reasons to a shared list, which becomes the error text when no relay is left. Progress goes into
 * the shared engine state under its mutex, held only for short writes. Game routes go in through a
 * separate call, which takes the tunnel that came up.
 */
#include "engine/bring_up.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/log.h"
#include "routes/install.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::engine";
constexpr Ipv4 forwarding_targets[] = {Ipv4::of(1, 1, 1, 1), Ipv4::of(8, 8, 8, 8), Ipv4::of(9, 9, 9, 9)};

void set_status(SharedEngineState& state, std::string text) {
  std::lock_guard lock(state.mu);
  state.state.status = EngineStatus::connecting(std::move(text));
}

bool inside_routes(const std::vector<GameRoute>& routes, std::uint32_t address) {
  return std::any_of(routes.begin(), routes.end(), [&](const GameRoute& r) { return r.contains_address(address); });
}

// One relay's attempt; none with its failure lines added.
class RelayTrial {
 public:
  RelayTrial(SharedEngineState& state, EngineSystem& sys, TunnelDriver& driver, const RelayProfile& relay,
             const std::vector<GameRoute>& routes, const StabilityLimits& limits, EchoProbe& icmp,
             std::chrono::milliseconds pause, std::vector<std::string>& lines)
      : state_(state), sys_(sys), driver_(driver), relay_(relay), routes_(routes), limits_(limits), icmp_(icmp),
        pause_(pause), lines_(lines) {}

  std::unique_ptr<RelayTunnel> run() {
    auto conf = parse_wg_conf(relay_.conf);
    if (!conf) return line(conf.error().message);
    set_status(state_, fmt::format("Contacting {}", relay_.label));
    auto endpoint = sys_.resolve(*conf);
    if (!endpoint) return line(endpoint.error().message);
    // The tunnel's own packets to the relay would match the game route and be sent back into the
    // tunnel.
    if (inside_routes(routes_, ipv4_to_u32(endpoint->ip)))
      return line(fmt::format("the relay address {} is inside a game route (that would loop)", ipv4_text(endpoint->ip)));
    const Ipv4Bytes probe = relay_probe_address(relay_, *conf);

    auto tunnel = open_tunnel(*conf, *endpoint, Ipv4{ipv4_to_u32(probe)});
    if (!tunnel) return nullptr;
    if (!checks_pass(*tunnel)) {
      tunnel->drop();
      return nullptr;
    }
    return tunnel;
  }

 private:
  std::nullptr_t line(const std::string& reason) {
    lines_.push_back(fmt::format("{}: {}", relay_.label, reason));
    return nullptr;
  }

  // Tries the multipath ports first when the profile has some, waiting 4 s for a handshake, then
  // an empty list, meaning plain WireGuard, with 6 s. A tunnel without a handshake is dropped
  // before the next one is started. A silent multipath attempt is only logged, since the plain one
  // may still succeed, but a tunnel that can't be started adds a failure line in either case.
  std::unique_ptr<RelayTunnel> open_tunnel(const WgConf& conf, const SocketAddrV4& endpoint, Ipv4 probe) {
    std::vector<std::vector<std::uint16_t>> attempts;
    if (!relay_.multipath.empty()) attempts.push_back(relay_.multipath);
    attempts.push_back({});
    for (const auto& ports : attempts) {
      auto t = sys_.start_tunnel(driver_, conf, endpoint, probe, routes_, ports);
      if (!t) {
        line(t.error().message);
        continue;
      }
      const bool multipath = !ports.empty();
      if ((*t)->wait_handshake(std::chrono::seconds(multipath ? 4 : 6))) return std::move(*t);
      (*t)->drop();
      if (multipath)
        log_warn(target, "{}: multipath forwarder on ports [{}] did not answer; trying plain WireGuard", relay_.label,
                 fmt::join(ports, ", "));
      else
        line(fmt::format("no WireGuard handshake from {} (check keys, port and firewall)", endpoint.text()));
    }
    return nullptr;
  }

  bool checks_pass(RelayTunnel& t) {
    {
      // The block ends before set_status, which locks the same mutex.
      std::lock_guard lock(state_.mu);
      state_.state.mtu = t.mtu();
      state_.state.copies = static_cast<std::uint32_t>(t.path_count());
    }
    set_status(state_, fmt::format("Checking tunnel stability via {}", relay_.label));
    const ProbeStats stats = t.sample_rtt(20, pause_, std::chrono::seconds(1));
    if (auto reason = check_stability(stats, limits_)) {
      line(fmt::format("tunnel stability check failed ({})", *reason));
      return false;
    }
    log_event(state_, fmt::format("Tunnel via {} is stable: {}", relay_.label, fmt_probe_stats(stats)));
    set_status(state_, fmt::format("Checking that {} forwards traffic", relay_.label));
    return forwards(t);
  }

  // Shows that the relay passes traffic on to the internet, which a handshake alone does not
  // prove: a temporary /32 route sends one public address into the tunnel, and an echo reply
  // through it is the proof. One answering target is enough. A route that can't be added ends the
  // check at once.
  bool forwards(RelayTunnel& t) {
    RouteSystem& routes = sys_.routes();
    routes.admit_replies(t.luid());
    std::optional<int> filtered;
    for (Ipv4 dst : forwarding_targets) {
      if (inside_routes(routes_, dst.value)) continue;
      const GameRoute host{ipv4_from_u32(dst.value), 32};
      t.admit_sources({host});
      if (auto added = routes.add_route(t.luid(), host); !added) {
        line(added.error().message);
        return false;
      }
      bool answered = false;
      // Echoes are sent only if the system would really pick the tunnel for this address;
      // otherwise the target counts as unanswered. A silent one gets three tries, each with a 1 s
      // timeout.
      if (routes.best_route_luid(dst.value) == t.luid())
        for (int i = 0; i < 3 && !answered; ++i)
          answered = icmp_.echo_through(t.luid(), dst, std::chrono::seconds(1)).has_value();
      (void)routes.delete_route(t.luid(), host);
      if (answered) {
        log_info(target, "forwarding check: {} answered through the relay", dst.text());
        return true;
      }
      // Keeps the first reverse-path finding; it becomes the failure reason only if no later
      // target answers.
      if (!filtered) filtered = routes.reverse_path_drops(t.luid(), dst);
    }
    if (filtered) {
      line(fmt::format("this PC's reverse-path filter (net.ipv4.conf rp_filter = {}) drops the relay's replies on the "
                       "tunnel, so the game would freeze",
                       *filtered));
      return false;
    }
    line("the relay answers but does not forward traffic to the internet (IP forwarding or NAT is off on the "
         "server), so the game would freeze");
    return false;
  }

  SharedEngineState& state_;
  EngineSystem& sys_;
  TunnelDriver& driver_;
  const RelayProfile& relay_;
  const std::vector<GameRoute>& routes_;
  const StabilityLimits& limits_;
  EchoProbe& icmp_;
  std::chrono::milliseconds pause_;
  std::vector<std::string>& lines_;
};

}  // namespace

Result<UpRelay> bring_up_relay(SharedEngineState& state, EngineSystem& sys, TunnelDriver& driver,
                               const std::vector<RelayProfile>& relays, const std::vector<GameRoute>& routes,
                               const StabilityLimits& limits, EchoProbe& icmp,
                               std::chrono::milliseconds stability_pause) {
  std::vector<std::string> lines;
  for (const auto& relay : relays) {
    if (auto t = RelayTrial(state, sys, driver, relay, routes, limits, icmp, stability_pause, lines).run())
      return UpRelay{std::move(t), relay};
  }
  return fail(fmt::format("{}", fmt::join(lines, "\n")));
}

std::optional<std::string> tunnel_taken(EngineSystem& sys) {
  const auto pid = sys.routes().tunnel_in_use(0);
  if (!pid) return std::nullopt;
  // The process id goes to the log only; the text for the user leaves it out.
  log_warn(target, "Turn ON refused: process {} holds the tunnel adapter", *pid);
  return "Trelvo is already ON in another session on this PC, and one tunnel serves one user at a time: turn it OFF "
         "there first.";
}

Result<std::uint64_t> install_session_routes(SharedEngineState& state, EngineSystem& sys, const RelayTunnel& tunnel,
                                             const std::vector<GameRoute>& routes) {
  // The install runs without the state mutex, so readers of the state aren't held up by it. The
  // time is stored only on success, and an error is passed on unchanged.
  auto ms = install_game_routes(sys.routes(), tunnel.luid(), tunnel.address(), routes);
  if (ms) {
    std::lock_guard lock(state.mu);
    state.state.route_install_ms = *ms;
  }
  return ms;
}

}  // namespace trelvo
