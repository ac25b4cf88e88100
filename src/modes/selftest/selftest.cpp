/*
 * Runs an end-to-end test on the real system: it starts a relay on loopback, has the engine
 * connect to it, checks routes, pings, counters, discovery and disconnecting, and then runs a
 * shorter session through the network helper. Results go through record_check into one CheckLog,
 * where a single failure settles the outcome. The best route to one probe address, taken before
 * the engine starts, is what both phases are compared with afterwards, so that snapshot has to
 * come first.
 */
#include "modes/selftest/selftest.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/logger.h"
#include "core/text.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "modes/fake_relay.h"
#include "modes/announce.h"
#include "modes/modes.h"
#include "platform/sys.h"
#include "platform/udp.h"
#include "probe/icmp.h"
#include "routes/install.h"
#include "routes/route_journal.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const Ipv4 kFirstProbe = Ipv4::of(203, 0, 113, 9);
const Ipv4 kSecondProbe = Ipv4::of(203, 0, 113, 200);
const Ipv4 kDiscoveryServer = Ipv4::of(203, 0, 113, 77);

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Dereferences the parse result unchecked, so it is meant for fixed text that is known to parse.
GameRoute route(const char* text) { return *parse_route_cidr(text); }

bool is_active(const EngineState& s) { return s.status.kind == EngineStatus::Kind::Active; }
bool is_off(const EngineState& s) { return s.status.kind == EngineStatus::Kind::Off; }

bool own_adapter_left() {
  const auto adapters = list_ipv4_adapters();
  return std::any_of(adapters.begin(), adapters.end(),
                     [](const AdapterInfo& a) { return a.name.rfind(own_adapter_name, 0) == 0; });
}

// The shortest text that reads back as the same number, with at least one decimal.
std::string fmt_rate(double v) {
  std::string s = fmt::format("{}", v);
  // The letters catch exponents, "inf" and "nan", which must not get a decimal added: 20 becomes
  // "20.0", but "1e+20" stays.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

std::string fmt_servers(const std::vector<Ipv4>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) out += (i ? ", " : "") + servers[i].text();
  return out + "]";
}

// The engine's status until `done` holds or the limit passes; polled every 100 ms.
template <class Done>
EngineState wait_engine(const EngineHandle& engine, std::chrono::milliseconds limit, Done done) {
  const auto start = Steady::now();
  for (;;) {
    EngineState s = engine.state->copy();
    // The state is returned on a timeout too, so callers have to test it themselves. The condition
    // is checked at least once, whatever the limit.
    if (done(s, Steady::now() - start) || Steady::now() - start > limit) return s;
    std::this_thread::sleep_for(100ms);
  }
}

// Makes this process look like a game: it watches its own process id and sends 260 packets of 64
// bytes to one address, at least 12 ms apart, which takes 3.12 seconds or more. The check needs
// both a flow to that address and the Match phase. Once the trace runs, each way out has to stop
// the discovery.
void check_discovery(CheckLog& log) {
  constexpr const char* name = "traffic discovery (ETW)";
  Discovery d = new_discovery(kDiscoverySession);
  start_discovery(d);
  if (!d.trace) {
    record_check(log, name, false, d.error.value_or(""));
    return;
  }
  set_watched_pids(d, {static_cast<std::uint32_t>(::getpid())});
  auto sock = UdpSocket::bind(SocketAddress::from_v4(Ipv4{}, 0));
  if (!sock) {
    record_check(log, name, false, sock.error().message);
    stop_discovery(d);
    return;
  }
  const std::uint8_t payload[64] = {};
  for (int i = 0; i < 260; ++i) {
    (void)sock->send_to(payload, SocketAddress::from_v4(kDiscoveryServer, 27015));
    std::this_thread::sleep_for(12ms);
  }
  std::this_thread::sleep_for(800ms);
  const DiscoverySnap snap = discovery_snapshot(d);
  auto flow = std::find_if(snap.flows.begin(), snap.flows.end(),
                           [](const SnapFlow& f) { return f.server == kDiscoveryServer; });
  const std::string flow_text =
      flow == snap.flows.end()
          ? "None"
          : fmt::format("Some(({}, {}, {}))", flow->server.text(), flow->port, fmt_rate(flow->pps));
  record_check(log, name, flow != snap.flows.end() && snap.phase == DiscoveryPhase::Match,
               fmt::format("flow {}, phase {}, match servers {}", flow_text, fmt_discovery_phase(snap.phase),
                           fmt_servers(snap.match_servers)));
  stop_discovery(d);
}

// Steps 4 to 12: the session is active.
void check_live_session(CheckLog& log, const EngineHandle& engine, const FakeRelay& relay) {
  const auto journal_path = route_journal_path();
  record_check(log, "route journal written", load_route_journal().has_value(), journal_path.string());

  const auto best = best_route_snapshot();
  const auto own = filter_own_adapters(list_ipv4_adapters());
  const std::optional<std::uint64_t> tunnel = own.empty() ? std::nullopt : std::optional(own.front().luid);
  record_check(log, "The system routes 203.0.113.9 into the tunnel", best && tunnel && *best == *tunnel,
               fmt::format("best interface {}, tunnel {}", fmt_optional(best), fmt_optional(tunnel)));

  auto icmp = open_icmp();
  if (!icmp) {
    record_check(log, "ping a game-range address through the tunnel", false, icmp.error().message);
  } else {
    const ProbeStats first = ping_series(*icmp, kFirstProbe, 10, 100ms, 1s);
    record_check(log, "ping a game-range address through the tunnel", first.received >= 9, fmt_probe_stats(first));
  }

  // Gives the engine's counters time to catch up with the pings before the state is copied.
  std::this_thread::sleep_for(1200ms);
  const EngineState s = engine.state->copy();
  // The ten pings above should be all that is counted on the way up, with room for two more
  // packets; a count that took in the tunnel's other traffic would break the upper limit. Down
  // allows one lost reply.
  record_check(log, "game packet counters (only game-range packets)",
               s.game_tx_total >= 10 && s.game_tx_total <= 12 && s.game_rx_total >= 9,
               fmt::format("up {} / down {} packets", s.game_tx_total, s.game_rx_total));
  const std::uint64_t replies = relay.replies->load();
  record_check(log, "relay answered", replies > 0, fmt::format("{} replies from the fake relay", replies));
  record_check(log, "live stats", s.live.received > 0,
               fmt::format("{} (handshake rtt {} ms, mtu {})", fmt_probe_stats(s.live), fmt_optional(s.handshake_rtt_ms),
                           fmt_optional(s.mtu)));

  (void)engine.cmd_tx.send(Cmd::AddRoutes{{route("203.0.113.128/25")}});
  std::this_thread::sleep_for(600ms);
  if (icmp) {
    const ProbeStats second = ping_series(*icmp, kSecondProbe, 5, 100ms, 1s);
    const std::size_t routes = engine.state->copy().routes.size();
    record_check(log, "route added to the live session", second.received >= 4 && routes == 2,
                 fmt::format("203.0.113.200: {}, routes now {}", fmt_probe_stats(second), routes));
  } else {
    record_check(log, "route added to the live session", false, icmp.error().message);
  }

  // Has to come after the counter check: its 260 packets go to an address in the routed range and
  // would push the upward count far beyond 12.
  check_discovery(log);

  (void)engine.cmd_tx.send(Cmd::Disconnect{});
  const auto sent = Steady::now();
  wait_engine(engine, 15s, [](const EngineState& st, auto) { return is_off(st); });
  std::this_thread::sleep_for(500ms);
  record_check(log, "disconnect", is_off(engine.state->copy()), fmt::format("in {:.1f}s", seconds_since(sent)));
  if (icmp) close_icmp(*icmp);
}

// Without a result line the report always counts as failed, even if each check so far has passed;
// the early exits use this.
ModeReport finish(const CheckLog& log, bool with_result) {
  return ModeReport{with_result && log.all_passed, check_report_text(log, with_result)};
}

}  // namespace

// Returns pass unchanged so that a caller can branch on it. all_passed is only ever cleared here,
// so a later success cannot hide an earlier failure.
bool record_check(CheckLog& log, std::string_view name, bool pass, std::string_view detail) {
  log.lines.push_back(fmt::format("[{}] {}: {}", pass ? "PASS" : "FAIL", name, escape_log_text(detail)));
  if (!pass) log.all_passed = false;
  return pass;
}

std::string_view fmt_discovery_phase(DiscoveryPhase phase) { return phase_name(phase); }

std::string fmt_optional(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Asks about the same address each time, which makes snapshots from before, during and after a
// session comparable.
BestRouteSnapshot best_route_snapshot() { return best_route_luid(kFirstProbe); }

std::string check_report_text(const CheckLog& log, bool with_result) {
  std::vector<std::string> lines = log.lines;
  if (with_result) lines.push_back(fmt::format("\nRESULT: {}", log.all_passed ? "ALL PASSED" : "FAILURES"));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

ModeReport run_selftest() {
  CheckLog log;
  if (!record_check(log, "administrator", is_elevated(), "needed for the adapter and routes")) return finish(log, false);
  announce_mode(
      "End-to-end self-test started: a tunnel to a relay of its own on loopback, its routes, their removal and the "
      "network helper. It ends when its checks are done (each has its own time limit); the report goes to "
      "e2e-result.txt in the home folder");
  auto relay = start_fake_relay();
  if (!relay) {
    record_check(log, "fake relay", false, relay.error().message);
    return finish(log, false);
  }
  record_check(log, "fake relay", true, fmt::format("listening on 127.0.0.1:{}", (*relay)->port));

  const BestRouteSnapshot before = best_route_snapshot();
  const auto phase_start = Steady::now();
  {
    // The engine lives only in this block, so it is gone before the helper phase looks for
    // leftover adapters by the same name prefix.
    EngineHandle engine = start_engine();
    Cmd::Connect connect;
    connect.game = "E2E test";
    connect.region = "test";
    connect.relays = {RelayProfile{"e2e-loopback", "test", (*relay)->conf, "", {}}};
    connect.routes = {route("203.0.113.0/25")};
    connect.limits = StabilityLimits{20.0, 250.0, 30.0};
    (void)engine.cmd_tx.send(std::move(connect));
    const auto sent = Steady::now();
    // Off ends the wait only after 500 ms, because an Off seen earlier may be the state from
    // before the engine took up the command. Later it means that the attempt has failed.
    const EngineState s = wait_engine(engine, 30s, [](const EngineState& st, Steady::duration waited) {
      return is_active(st) || (is_off(st) && waited > 500ms);
    });
    const bool active = is_active(s);
    record_check(log, "connect + stability check", active,
                 fmt::format("{} in {:.1f}s; {}", active ? "ROUTE ACTIVE" : "not active", seconds_since(sent), s.message));
    if (active) check_live_session(log, engine, **relay);

    const BestRouteSnapshot after = best_route_snapshot();
    record_check(log, "no route left behind", after == before,
                 fmt::format("best interface before {}, after {}", fmt_optional(before), fmt_optional(after)));
    record_check(log, "route journal cleared", !load_route_journal().has_value(), "");
    record_check(log, "tunnel adapter removed", !own_adapter_left(), "");
    (void)engine.cmd_tx.send(Cmd::Quit{});
    // Waits at most 5 seconds for the engine to report its end; the outcome is ignored, so an
    // engine that stays silent delays the test but does not fail it.
    EngineDone done;
    (void)engine.done_rx.recv_timeout(5s, done);
  }
  log_info("Trelvo", "e2e: engine phase took {:.1f} s", seconds_since(phase_start));
  const auto helper_start = Steady::now();
  // Uses the relay from the engine phase, which is why relay is declared outside the block above
  // and must outlive both phases.
  run_helper_checks(log, (*relay)->conf, before);
  log_info("Trelvo", "e2e: helper phase took {:.1f} s", seconds_since(helper_start));
  return finish(log, true);
}

}  // namespace trelvo
