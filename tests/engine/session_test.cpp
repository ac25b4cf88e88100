// The connect session against an engine world in memory: one turn at a time, with a
// clock that moves only with the turns.
#include <gtest/gtest.h>

#include "engine/session.h"
#include "engine/fake_engine.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using namespace testing;

// Host addresses double as keys of the fake world: world.relay(kA) sets the behaviour of the relay
// whose profile was built with kA, so both calls must use the same address.
constexpr const char* kA = "10.77.1.2";
constexpr const char* kB = "10.77.2.2";
// A profile given these ports is tried as multipath first, one without them as plain. The count
// gives the expected 3 copies, and the numbers appear again inside expected log texts, so a change
// here must be carried there.
const std::vector<std::uint16_t> kPorts = {443, 4500, 51005};

Cmd::Connect connect_cmd(std::vector<RelayProfile> relays,
                         std::vector<GameRoute> routes = routes_of({"203.0.113.0/24", "198.51.100.0/24"})) {
  return Cmd::Connect{"Game", "Europe", std::move(relays), std::move(routes), default_limits()};
}

// Event texts without their time of day.
std::vector<std::string> events(const EngineState& s) {
  // Cuts a fixed prefix of nine characters. A text shorter than that makes substr throw
  // std::out_of_range, which fails the test.
  std::vector<std::string> out;
  for (const auto& e : s.events) out.push_back(e.substr(9));
  return out;
}

// Matches a whole event text at any position in the list; a part of a text does not count as
// found.
bool has_event(const EngineState& s, const std::string& text) {
  auto e = events(s);
  return std::find(e.begin(), e.end(), text) != e.end();
}

// Each test sets up how the fake relays and route table behave, then builds a SessionRun, which
// carries the session through bring-up. After that world.step(n) plays n turns, run.command()
// hands over a command, run.state() copies what the session published, and run.finish() takes it
// to its end. Relay behaviour changed after the SessionRun is built therefore affects the running
// session and later failovers, not the first bring-up.
class SessionTest : public ::testing::Test {
 protected:
  // The journal is a file and the log capture is global, so both outlast a test. They are emptied
  // here because tests count log lines exactly and check whether the journal exists.
  void SetUp() override {
    test_home();
    remove_route_journal();
    LogCapture::get().take();
  }
  // LearnedRoutes puts a directory at the journal path, and a failed assertion can leave it there,
  // hence remove_all. The error_code overload reports a failure without throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(route_journal_path(), ec);
  }
  // Nothing of a connection is left: no tunnel, no route, no journal.
  void expect_nothing_left() {
    // Holds after the session has ended; an active one has a tunnel, its routes and a journal.
    EXPECT_EQ(world.live, 0);
    EXPECT_EQ(world.route_table.route_count(), 0u);
    EXPECT_FALSE(world.route_table.translated) << "the address translation stays";
    EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  }
  // One world serves a whole test, so tests that loop over cases carry its settings from one case
  // into the next unless they set them again.
  FakeWorld world;
};

// Each case must stop before a tunnel is started. The first case lacks both routes and relays and
// expects the routes message, which fixes the order of those two checks.
TEST_F(SessionTest, PreconditionsEndOffWithTheirEvent) {
  struct Case {
    const char* name;
    std::vector<RelayProfile> relays;
    std::vector<GameRoute> routes;
    bool elevated;
    std::string driver_error, icmp_error;
    const char* event;
  };
  const auto relays = std::vector{fake_profile("A", kA)};
  const auto routes = routes_of({"203.0.113.0/24"});
  const char* no_routes =
      "No game routes for this game and region yet. Use Learn routes while playing, or add ranges in Games.";
  const std::vector<GameRoute> refused = {{{0, 0, 0, 0}, 0}, {{10, 0, 0, 0}, 8}};
  const Case cases[] = {
      {"no routes and no relays", {}, {}, true, "", "", no_routes},
      {"only refused routes", relays, refused, true, "", "", no_routes},
      {"no relays", {}, routes, true, "", "",
       "No relay set up for this region. Add your WireGuard relay in Relays."},
      {"not elevated", relays, routes, false, "", "", "Administrator rights are needed to create the tunnel adapter."},
      {"no TUN device", relays, routes, true, "/dev/net/tun not found.", "", "/dev/net/tun not found."},
      {"no ICMP", relays, routes, true, "", "IcmpCreateFile: denied", "IcmpCreateFile: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are written for each case, otherwise the missing elevation of one case
    // would also stop the cases after it.
    world.route_table.elevated = c.elevated;
    world.driver_error = c.driver_error;
    world.icmp_error = c.icmp_error;
    SessionRun run(world, connect_cmd(c.relays, c.routes));
    // finish() tells whether the engine itself should end: false after a failed start or a
    // Disconnect, true after a Quit.
    EXPECT_FALSE(run.finish());
    const auto s = run.state();
    EXPECT_EQ(s.status, EngineStatus::off());
    EXPECT_EQ(s.message, c.event);
    EXPECT_EQ(s.events.size(), 1u);
    EXPECT_TRUE(world.started.empty());
    expect_nothing_left();
  }
}

TEST_F(SessionTest, ConnectTurnsAndDisconnect) {
  // A has forwarder ports and B has none, so the 3 copies expected below come from A's three
  // ports, while B is just listed as a backup.
  SessionRun run(world, connect_cmd({fake_profile("A", kA, kPorts), fake_profile("B", kB)}));
  auto s = run.state();
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  // An ASSERT because the value is dereferenced to build the expected event text, and reading an
  // empty optional is undefined.
  ASSERT_TRUE(s.route_install_ms);  // in memory near 0, but a loaded machine may take a millisecond
  EXPECT_EQ(events(s), (std::vector<std::string>{
                           "Tunnel via A is stable: 20 ms (p95 25, jitter 2.0, loss 0%)",
                           fmt::format("Trelvo ON: 2 game route(s) via A (routes installed in {} ms)",
                                       *s.route_install_ms)}));
  EXPECT_EQ(s.relay_label, "A");
  EXPECT_EQ(s.relay_endpoint, "10.77.1.2:51820");
  EXPECT_EQ(s.backups, std::vector<std::string>{"B"});
  EXPECT_EQ(s.routes, (std::vector<std::string>{"203.0.113.0/24", "198.51.100.0/24"}));
  EXPECT_TRUE(s.connected_at);
  EXPECT_LT(*s.route_install_ms, 1000u);
  EXPECT_EQ(s.mtu, 1400u);
  EXPECT_EQ(s.copies, 3u);
  EXPECT_EQ(s.wintun_version, "Linux TUN, kernel 6.1.0-test");
  const std::uint64_t luid = world.current()->luid();
  EXPECT_EQ(world.route_table.routes_on(luid), (std::set<std::string>{"203.0.113.0/24", "198.51.100.0/24"}));
  // The journal must name the adapter that carries the routes and list them in the order of the
  // state. The route table check above compares sets, so order plays no part there.
  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->adapter_luid, luid);
  EXPECT_EQ(journal->routes, s.routes);
  // Before the game routes go in, the forwarding check sends one target through the tunnel by a
  // /32 route and takes it out again. The first two operations are compared, as those for the game
  // routes follow.
  const auto& ops = world.route_table.ops;
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 2),
            (std::vector<std::string>{"add 1.1.1.1/32", "delete 1.1.1.1/32"}));

  // A turn takes one second of the fake clock here, so the third history entry is 3.0 s with a 20
  // ms ping, and the handshake age has reached 3 s.
  ASSERT_TRUE(world.step(3));
  s = run.state();
  ASSERT_EQ(s.history.size(), 3u);
  EXPECT_EQ(s.history[2], (std::pair<double, std::optional<double>>{3.0, 20.0}));
  EXPECT_EQ(s.live.sent, 3u);
  EXPECT_EQ(s.live.median_ms, 20.0);
  EXPECT_EQ(s.handshake_age_s, 3u);
  EXPECT_EQ(s.handshake_rtt_ms, 9u);

  run.command(Cmd::Disconnect{});
  EXPECT_FALSE(run.finish());
  s = run.state();
  EXPECT_EQ(s.status, EngineStatus::off());
  EXPECT_FALSE(s.connected_at);
  // The relay label survives the end of the session, while connected_at is cleared.
  EXPECT_EQ(s.relay_label, "A");
  EXPECT_EQ(s.live.sent, 4u);  // the turn that read the Disconnect pinged first
  auto e = events(s);
  EXPECT_EQ(std::vector<std::string>(e.end() - 2, e.end()),
            (std::vector<std::string>{"Disconnecting: removing game routes...",
                                      "Trelvo OFF: all routes removed, normal connection."}));
  expect_nothing_left();
}

// Quit goes through the same removal and ends with the same message as Disconnect; the result of
// finish() is what differs.
TEST_F(SessionTest, QuitTurnsOffAndEndsTheEngine) {
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  run.command(Cmd::Quit{});
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(run.state().message, "Trelvo OFF: all routes removed, normal connection.");
  expect_nothing_left();
}

// Both commands are answered with a message and nothing else: the session stays active on A, and B
// is neither connected nor tested.
TEST_F(SessionTest, CommandsDuringASession) {
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  run.command(Cmd::Connect{connect_cmd({fake_profile("B", kB)})});
  EXPECT_EQ(run.state().message, "Already connected.");
  run.command(Cmd::TestRoutes{{fake_profile("B", kB)}});
  EXPECT_EQ(run.state().message, "Disconnect before running a route test.");
  EXPECT_EQ(run.state().status, EngineStatus::active());
  EXPECT_EQ(run.state().relay_label, "A");
}

TEST_F(SessionTest, RelaysOrderedByTheLastRouteTest) {
  auto shared = std::make_shared<SharedEngineState>();
  // Connect lists C, D, A, B. B with a 10 ms median comes before A with 40 ms; C, whose test
  // failed, and D, which has no test, follow in their given order.
  shared->state.tests = {RouteTest{"C", "eu-west", "", std::nullopt, std::nullopt, "cannot resolve"},
                         RouteTest{"B", "eu-west", "", ProbeStats{12, 12, 10, 12, 1, 0}, 8.0, std::nullopt},
                         RouteTest{"A", "eu-west", "", ProbeStats{12, 12, 40, 50, 1, 0}, 8.0, std::nullopt}};
  SessionRun run(world, connect_cmd({fake_profile("C", "10.77.3.2"), fake_profile("D", "10.77.4.2"),
                                     fake_profile("A", kA), fake_profile("B", kB)}),
                 shared);
  const auto s = run.state();
  EXPECT_EQ(s.relay_label, "B");
  EXPECT_EQ(s.backups, (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(s.tests.size(), 3u);
}

// The cases follow the order of bring-up, from reading the configuration to the forwarding check,
// each failing one step. The number of started tunnels shows how far it got: 0 before the start, 1
// after it, and 2 when multipath is followed by a plain try.
TEST_F(SessionTest, BringUpFailureLines) {
  struct Case {
    const char* name;
    RelayProfile relay;
    FakeRelay behaviour;
    std::vector<GameRoute> routes;
    std::string line;
    std::size_t tunnels_started;
  };
  const auto no_key = without_private_key(fake_profile("A", kA));
  FakeRelay unresolvable, start_fails, silent, unstable, no_forwarding;
  unresolvable.resolves = false;
  start_fails.start_error = "Failed to create the tunnel adapter: busy";
  // Both kinds must be silent to reach the handshake error; with multipath alone silent, the plain
  // try would succeed.
  silent.multipath_answers = silent.plain_answers = false;
  // 10 answers to 20 pings are 50% loss, above the limit of 20% named in the expected line.
  unstable.stability = ProbeStats{20, 10, 20, 25, 2, 50};
  no_forwarding.forwards = false;
  const auto routes = routes_of({"203.0.113.0/24"});
  const std::string no_forward =
      "A: the relay answers but does not forward traffic to the internet (IP forwarding or NAT is off on the "
      "server), so the game would freeze";
  const Case cases[] = {
      {"configuration", no_key, {}, routes, "A: missing [Interface] PrivateKey", 0},
      {"resolver", fake_profile("A", kA), unresolvable, routes,
       "A: cannot resolve 10.77.1.2:51820: Name or service not known", 0},
      {"loop", fake_profile("A", "203.0.113.5"), {}, routes,
       "A: the relay address 203.0.113.5 is inside a game route (that would loop)", 0},
      {"start", fake_profile("A", kA), start_fails, routes, "A: Failed to create the tunnel adapter: busy", 1},
      {"handshake", fake_profile("A", kA, kPorts), silent, routes,
       "A: no WireGuard handshake from 10.77.1.2:51820 (check keys, port and firewall)", 2},
      {"stability", fake_profile("A", kA), unstable, routes, "A: tunnel stability check failed (loss 50% > 20%)", 1},
      {"forwarding", fake_profile("A", kA), no_forwarding, routes, no_forward, 1},
      {"every target inside a route", fake_profile("A", kA), {},
       routes_of({"1.1.1.0/24", "8.8.0.0/16", "9.0.0.0/8"}), no_forward, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.relay.conf.substr(c.relay.conf.find("Endpoint = ") + 11,
                                                 c.relay.conf.find(':', c.relay.conf.find("Endpoint = ")) -
                                                     c.relay.conf.find("Endpoint = ") - 11);
    world.relays[host] = c.behaviour;
    // Operations and starts pile up across runs in the same world, so they are cleared to make the
    // checks below count this case alone.
    world.route_table.ops.clear();
    world.started.clear();
    SessionRun run(world, connect_cmd({c.relay}, c.routes));
    EXPECT_FALSE(run.finish());
    const auto s = run.state();
    EXPECT_EQ(s.status, EngineStatus::off());
    EXPECT_EQ(s.message, "Stayed on your normal connection, so gameplay is not disrupted.\n" + c.line);
    EXPECT_EQ(world.started.size(), c.tunnels_started);
    expect_nothing_left();
    // Tied to the case by its name: when that is changed in the table, it must change here too, or
    // this check no longer runs.
    if (std::string(c.name) == "every target inside a route") {
      EXPECT_TRUE(world.route_table.ops.empty());
    }
    world.relays.clear();
  }
  // Counted over all cases: the handshake case is the one whose profile has ports, so the line
  // appears once.
  EXPECT_EQ(LogCapture::get()
                .grep("A: multipath forwarder on ports [443, 4500, 51005] did not answer; trying plain WireGuard")
                .size(),
            1u);
}

TEST_F(SessionTest, SilentMultipathFallsBackToPlain) {
  world.relay(kA).multipath_answers = false;
  SessionRun run(world, connect_cmd({fake_profile("A", kA, kPorts)}));
  const auto s = run.state();
  EXPECT_EQ(s.status, EngineStatus::active());
  EXPECT_EQ(s.copies, 1u);
  // The fallback is a second tunnel to the same relay, started after the multipath one got no
  // answer, and it leaves one copy per packet.
  EXPECT_EQ(world.started, (std::vector<std::string>{"10.77.1.2 multipath", "10.77.1.2 plain"}));
  EXPECT_EQ(LogCapture::get().grep("did not answer; trying plain WireGuard").size(), 1u);
}

TEST_F(SessionTest, ForwardingCheckTargets) {
  // 1.1.1.1 lies in a game route; 8.8.8.8 is reached elsewhere by a more specific route.
  world.route_table.table[2] = {GameRoute{{8, 8, 8, 8}, 32}};
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}, routes_of({"1.1.0.0/16", "203.0.113.0/24"})));
  EXPECT_EQ(run.state().status, EngineStatus::active());
  const auto& ops = world.route_table.ops;
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 4),
            (std::vector<std::string>{"add 8.8.8.8/32", "delete 8.8.8.8/32", "add 9.9.9.9/32", "delete 9.9.9.9/32"}));
  EXPECT_EQ(LogCapture::get().grep("forwarding check: 9.9.9.9 answered through the relay").size(), 1u);
  world.route_table.table[2].clear();
}

TEST_F(SessionTest, LaterRelayPassesEarlierLinesDropped) {
  world.relay(kA).stability = ProbeStats{20, 0, 0, 0, 0, 100};
  SessionRun run(world, connect_cmd({fake_profile("A", kA), fake_profile("B", kB)}));
  const auto s = run.state();
  EXPECT_EQ(s.relay_label, "B");
  // A's failure is of no interest once B carries the session, so its line must not reach the
  // events.
  for (const auto& e : events(s)) EXPECT_EQ(e.find("A: "), std::string::npos) << e;
}

TEST_F(SessionTest, TwoRelaysFailWithTwoLines) {
  // With no answers at all the line says that the relay did not answer, where a partial loss gives
  // the percentage against the limit.
  world.relay(kA).stability = ProbeStats{20, 0, 0, 0, 0, 100};
  world.relay(kB).forwards = false;
  SessionRun run(world, connect_cmd({fake_profile("A", kA), fake_profile("B", kB)}));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(run.state().message,
            "Stayed on your normal connection, so gameplay is not disrupted.\n"
            "A: tunnel stability check failed (the relay did not answer through the tunnel)\n"
            "B: the relay answers but does not forward traffic to the internet (IP forwarding or NAT is off on the "
            "server), so the game would freeze");
  expect_nothing_left();
}

TEST_F(SessionTest, RouteInstallFailureRemovesTheTunnel) {
  world.route_table.refuse_add = {"198.51.100.0/24"};
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(run.state().message, "Could not install game routes: adding route 198.51.100.0/24 failed (system error 17)");
  EXPECT_EQ(run.state().status, EngineStatus::off());
  expect_nothing_left();
}

TEST_F(SessionTest, EightMissesThenInPlaceReconnects) {
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  // This stops the answers to the session's pings. Bring-up goes by the relay's stability and
  // forwarding figures instead, which is why a new tunnel to A can still come up later in this
  // test.
  world.relay(kA).answering = false;
  ASSERT_TRUE(world.step(7));
  EXPECT_TRUE(LogCapture::get().grep("quiet for").empty());
  for (int t = 1; t <= 3; ++t) {
    // Seven misses are already in, so one more makes the eighth. The count starts again after each
    // try, so the next two tries take eight turns each.
    ASSERT_TRUE(world.step(t == 1 ? 1 : 8));
    EXPECT_EQ(LogCapture::get()
                  .grep(fmt::format("relay A quiet for 8 s; reconnecting in place, game route kept (try {}/3)", t))
                  .size(),
              1u);
    EXPECT_EQ(run.state().failovers, 0u);
  }
  EXPECT_EQ(world.current()->luid(), 100u);  // still the first tunnel, routes kept
  // Three tries are used up, so the next eight misses replace the tunnel. With a single relay the
  // switch goes to A again, as a new tunnel with a new luid, and the routes and the journal move
  // to it.
  ASSERT_TRUE(world.step(8));
  auto s = run.state();
  EXPECT_EQ(s.failovers, 1u);
  EXPECT_EQ(s.status, EngineStatus::active());
  EXPECT_EQ(s.message, "Trelvo ON: switched to A");
  EXPECT_TRUE(has_event(s, "Relay A stopped answering; switching..."));
  EXPECT_EQ(world.started.size(), 2u);
  const std::uint64_t luid = world.current()->luid();
  EXPECT_EQ(world.route_table.routes_on(luid).size(), 2u);
  EXPECT_EQ(load_route_journal()->adapter_luid, luid);
  EXPECT_EQ(world.route_table.routes_on(100).size(), 0u);

  // The new tunnel has its own three tries. One answered ping after a try is enough to report the
  // recovery.
  ASSERT_TRUE(world.step(8));  // try 1/3 on the new tunnel
  world.relay(kA).answering = true;
  ASSERT_TRUE(world.step(1));
  EXPECT_EQ(LogCapture::get().grep("relay answering again after an in-place reconnect").size(), 1u);
}

// A packet thread that ended leaves pings answered but game traffic stopped: the session
// treats the tunnel as lost at once, like eight missed pings.
TEST_F(SessionTest, EndedPacketThreadIsALostTunnel) {
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "with a backup relay" : "single relay");
    // Emptied for each round, because the line with the thread's error is expected once per round.
    LogCapture::get().take();
    std::vector<RelayProfile> relays{fake_profile("A", kA)};
    if (backup) relays.push_back(fake_profile("B", kB));
    SessionRun run(world, connect_cmd(relays));
    ASSERT_TRUE(world.step(2));
    world.current()->end_thread("tun-out ended: reading the tun device: Input/output error (system error 5)");
    // Without a backup the three in-place tries still come first, but one per turn instead of one
    // per eight misses. The fourth turn then brings the new tunnel; with a backup the first turn
    // already switches.
    if (!backup) {
      for (int t = 1; t <= 3; ++t) {
        ASSERT_TRUE(world.step(1));
        EXPECT_EQ(LogCapture::get()
                      .grep(fmt::format("relay A: tunnel lost; reconnecting in place, game route kept (try {}/3)", t))
                      .size(),
                  1u);
      }
    }
    ASSERT_TRUE(world.step(1));
    EXPECT_EQ(LogCapture::get().grep("relay A: tun-out ended: reading the tun device").size(), 1u);
    auto s = run.state();
    EXPECT_EQ(s.failovers, 1u);
    EXPECT_EQ(s.status, EngineStatus::active());
    EXPECT_EQ(s.relay_label, backup ? "B" : "A");
    EXPECT_FALSE(world.current()->thread_ended()) << "a new tunnel";
    // Two quiet turns show that the ended thread belongs to the old tunnel and does not set off
    // another failover.
    ASSERT_TRUE(world.step(2));
    EXPECT_EQ(run.state().failovers, 1u);
  }
}

TEST_F(SessionTest, FailoverToTheNextRelayAndBack) {
  world.relay(kA).down_per_ping = world.relay(kB).down_per_ping = 10;
  SessionRun run(world, connect_cmd({fake_profile("A", kA), fake_profile("B", kB)}));
  ASSERT_TRUE(world.step(2));
  const auto before = run.state();
  world.relay(kA).answering = false;
  // With a backup at hand the eighth miss switches straight away, without any in-place try.
  ASSERT_TRUE(world.step(8));
  auto s = run.state();
  EXPECT_EQ(s.relay_label, "B");
  EXPECT_EQ(s.backups, std::vector<std::string>{"A"});
  EXPECT_EQ(s.failovers, 1u);
  EXPECT_EQ(s.message, "Trelvo ON: switched to B");
  EXPECT_TRUE(LogCapture::get().grep("reconnecting in place").empty());
  EXPECT_EQ(s.connected_at, before.connected_at);
  ASSERT_TRUE(world.step(1));
  s = run.state();
  // The history runs on across the switch, 2 + 8 + 1 turns, while the ping figures start afresh
  // with the new tunnel.
  EXPECT_EQ(s.history.size(), 11u);
  EXPECT_EQ(s.live.sent, 1u);
  // The new tunnel's counters start at 0: the window restarts, the totals go on.
  EXPECT_EQ(s.down_packets_30s, 10u);
  // Eleven turns of 10 packets: 100 from A, whose counter goes on rising while its pings are
  // unanswered, and 10 from B.
  EXPECT_EQ(s.down_packets_total, 110u);

  world.relay(kA).answering = true;
  world.relay(kB).answering = false;
  ASSERT_TRUE(world.step(8));
  s = run.state();
  EXPECT_EQ(s.relay_label, "A");
  EXPECT_EQ(s.failovers, 2u);
  // Going back to A starts a third tunnel; the first one is not taken up again.
  EXPECT_EQ(world.started, (std::vector<std::string>{"10.77.1.2 plain", "10.77.2.2 plain", "10.77.1.2 plain"}));
}

TEST_F(SessionTest, HandshakeAgeLimitIs180Seconds) {
  world.ping_advance = std::chrono::milliseconds(500);
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  // The next turn adds 0.5 s, which makes exactly 180 s and is still allowed. The turn after it
  // reaches 180.5 s and reconnects. No ping was missed by then, so the log line says quiet for 0
  // s.
  world.clock.advance(std::chrono::milliseconds(179'500));
  ASSERT_TRUE(world.step());
  EXPECT_EQ(run.state().handshake_age_s, 180u);
  EXPECT_TRUE(LogCapture::get().grep("quiet for").empty());
  ASSERT_TRUE(world.step());
  EXPECT_EQ(LogCapture::get().grep("relay A quiet for 0 s; reconnecting in place").size(), 1u);
  ASSERT_TRUE(world.step());
  EXPECT_EQ(run.state().handshake_age_s, 0u);
}

TEST_F(SessionTest, FailoverWithNoUsableRelayEndsOff) {
  SessionRun run(world, connect_cmd({fake_profile("A", kA), fake_profile("B", kB)}));
  world.relay(kA).answering = false;
  // Set after the first bring-up, which therefore passed; the failover then finds both relays
  // failing.
  world.relay(kA).stability = world.relay(kB).stability = ProbeStats{20, 0, 0, 0, 0, 100};
  ASSERT_TRUE(world.step(8));
  EXPECT_TRUE(run.finished());
  const auto s = run.state();
  EXPECT_EQ(s.status, EngineStatus::off());
  EXPECT_FALSE(s.connected_at);
  // The lines follow the order of the tries: the next relay first, the one that was just lost
  // last.
  EXPECT_EQ(s.message,
            "All relays failed; back on your normal connection.\n"
            "B: tunnel stability check failed (the relay did not answer through the tunnel)\n"
            "A: tunnel stability check failed (the relay did not answer through the tunnel)");
  EXPECT_FALSE(run.finish());
  expect_nothing_left();
}

TEST_F(SessionTest, LearnedRoutes) {
  const char* relay = "198.51.100.7";
  SessionRun run(world, connect_cmd({fake_profile("A", relay)}, routes_of({"203.0.113.0/24"})));
  ASSERT_EQ(run.state().status, EngineStatus::active());
  const std::size_t events_before = run.state().events.size();
  // Inside an installed route, holding the relay's own address, refused by the route rules.
  run.command(Cmd::AddRoutes{routes_of({"203.0.113.128/25"})});
  run.command(Cmd::AddRoutes{routes_of({"198.51.0.0/16"})});
  run.command(Cmd::AddRoutes{{GameRoute{{0, 0, 0, 0}, 0}, GameRoute{{10, 1, 0, 0}, 16}}});
  EXPECT_EQ(run.state().events.size(), events_before);

  world.route_table.refuse_add = {"9.9.8.0/24"};
  // One new route, one that the system refuses, and a repeat of the first. One is counted as
  // added, and the repeat causes no second add.
  run.command(Cmd::AddRoutes{routes_of({"5.6.7.0/24", "9.9.8.0/24", "5.6.7.0/24"})});
  auto s = run.state();
  EXPECT_EQ(s.message, "Added 1 learned game route(s) to the live session.");
  EXPECT_EQ(s.routes, (std::vector<std::string>{"203.0.113.0/24", "5.6.7.0/24"}));
  const auto luid = world.current()->luid();
  EXPECT_EQ(world.route_table.routes_on(luid), (std::set<std::string>{"203.0.113.0/24", "5.6.7.0/24"}));
  EXPECT_EQ(std::count(world.route_table.ops.begin(), world.route_table.ops.end(), "add 5.6.7.0/24"), 1);
  EXPECT_EQ(world.route_table.ops.back(), "retrack 5.6.7.0/24 from other than 10.66.0.2")
      << "flows opened before into the added route";
  EXPECT_EQ(load_route_journal()->routes, (std::vector<std::string>{"203.0.113.0/24", "5.6.7.0/24", "9.9.8.0/24"}));
  EXPECT_EQ(world.current()->counted_routes.size(), 3u);
  EXPECT_EQ(LogCapture::get().grep("WARN Trelvo::engine: adding route 9.9.8.0/24 failed (system error 17)").size(), 1u);

  // A journal that cannot be written blocks the whole command.
  remove_route_journal();
  // A directory with something in it stands where the file belongs, so writing the journal fails.
  std::filesystem::create_directories(route_journal_path() / "blocker");
  run.command(Cmd::AddRoutes{routes_of({"7.7.7.0/24"})});
  EXPECT_EQ(run.state().routes.size(), 2u);
  EXPECT_EQ(std::count(world.route_table.ops.begin(), world.route_table.ops.end(), "add 7.7.7.0/24"), 0);
  // Must go before the end of the test, as expect_nothing_left() wants nothing at the journal
  // path.
  std::filesystem::remove_all(route_journal_path());

  run.command(Cmd::Disconnect{});
  EXPECT_FALSE(run.finish());
  expect_nothing_left();
}

TEST_F(SessionTest, LossWindow) {
  struct Case {
    std::uint64_t down, lost;
    int turns;
    std::uint64_t window;
    std::optional<double> pct;
  };
  // The packet figure includes the lost ones: 1 of 10 per turn is 10%. A window below 20 packets
  // gives no percentage, so 19 yields none and 20 with one lost yields 5%. At 2 packets per turn,
  // 30 turns hold just 60.
  const Case cases[] = {
      {10, 1, 40, 300, 10.0},  // the last 30 turns
      {2, 0, 200, 300, 0.0},   // grows to 150 turns to hold 300 packets
      {0, 0, 40, 0, std::nullopt},
      {19, 0, 1, 19, std::nullopt},
      {20, 1, 1, 20, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down);
    world.relay(kA).down_per_ping = c.down;
    world.relay(kA).lost_per_ping = c.lost;
    SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
    ASSERT_TRUE(world.step(c.turns));
    const auto s = run.state();
    EXPECT_EQ(s.down_packets_30s, c.window);
    EXPECT_EQ(s.down_loss_pct, c.pct);
    // The totals cover all turns of the session, not the window: 2 packets over 200 turns are 400,
    // where the window holds 300.
    EXPECT_EQ(s.down_packets_total, c.down * c.turns);
    EXPECT_EQ(s.down_lost_total, c.lost * c.turns);
  }
}

// Two datagrams missing in one turn arrive late in the next: the net figures take their
// loss back, as the per-path figure does.
TEST_F(SessionTest, LateArrivalTakesItsLossBack) {
  world.relay(kA).down_per_ping = 10;
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  ASSERT_TRUE(world.step(5));
  // A missing datagram raises both the expected count and the gaps; a late one raises the late
  // count alone. The tunnel's reading is shared, so it is changed under the world's lock.
  auto change = [&](std::uint64_t gaps, std::uint64_t late) {
    std::lock_guard lock(world.mu);
    world.tunnel->reading.down_expected += gaps;
    world.tunnel->reading.down_gaps += gaps;
    world.tunnel->reading.down_late += late;
  };
  change(2, 0);
  ASSERT_TRUE(world.step(1));
  EXPECT_EQ(run.state().down_lost_total, 2u);
  EXPECT_GT(run.state().down_loss_pct.value_or(0), 0.0);
  change(0, 2);
  ASSERT_TRUE(world.step(1));
  const auto s = run.state();
  EXPECT_EQ(s.down_lost_total, 0u);
  EXPECT_EQ(s.down_loss_pct, 0.0);
  // Seven turns of 10 packets plus the 2 that came late; they were counted as expected once, when
  // they went missing.
  EXPECT_EQ(s.down_packets_total, 72u);
}

// The relay dies: nothing arrives, so the counters see no gap, and the loss window still
// holds the loss-free packets from before. The pings' loss is what the card must show.
TEST_F(SessionTest, TotalOutageLeavesTheLossToThePings) {
  world.relay(kA).down_per_ping = 10;
  SessionRun run(world, connect_cmd({fake_profile("A", kA)}));
  ASSERT_TRUE(world.step(10));
  EXPECT_EQ(run.state().down_loss_pct, 0.0);
  world.relay(kA).answering = false;
  world.relay(kA).down_per_ping = 0;
  // Four misses stay below the eight that start a reconnect, so the same tunnel and window are
  // looked at. The ping loss is 4 of 14, about 28.6%.
  ASSERT_TRUE(world.step(4));
  const auto s = run.state();
  // The figure must be absent, not 0. The dereference in the message is evaluated just when the
  // check fails, and then there is a value.
  EXPECT_FALSE(s.down_loss_pct) << *s.down_loss_pct;
  EXPECT_GT(s.live.loss_pct, 25.0);
  world.relay(kA).answering = true;
  world.relay(kA).down_per_ping = 10;
  ASSERT_TRUE(world.step(1));
  EXPECT_EQ(run.state().down_loss_pct, 0.0) << "back once packets flow";
}

TEST_F(SessionTest, MinuteSummary) {
  world.relay(kA).down_per_ping = 5;
  SessionRun run(world, connect_cmd({fake_profile("A", kA, kPorts)}));
  // One turn short of the minute, so that the next turn is shown to be the one that writes the
  // summary.
  ASSERT_TRUE(world.step(59));
  EXPECT_TRUE(LogCapture::get().grep("loss/min").empty());
  {
    std::lock_guard lock(world.mu);
    world.tunnel->reading.refused_by_windows += 3;
  }
  ASSERT_TRUE(world.step(1));
  EXPECT_EQ(LogCapture::get()
                .grep("INFO Trelvo::engine: loss/min: relay->pc 0.00% (0 of 300 packets), ping 0/60 lost, game 0/0 pps, "
                      "ping 20 ms (p95 20, jitter 0.0, loss 0%)")
                .size(),
            1u);
  // Each port carries its own copy of the 5 packets per turn, so each path counts the full 300 of
  // the minute.
  EXPECT_EQ(LogCapture::get()
                .grep("INFO Trelvo::engine: paths/min: 443: 0.00% (0/300), 4500: 0.00% (0/300), 51005: 0.00% (0/300)")
                .size(),
            1u);
  EXPECT_EQ(LogCapture::get()
                .grep("WARN Trelvo::engine: 3 packet(s) from the relay were refused by the system in the last minute")
                .size(),
            1u);
  EXPECT_EQ(LogCapture::get().grep("DEBUG Trelvo::engine: probes/min: 60 sent, 60 answered").size(), 1u);
  ASSERT_TRUE(world.step(60));
  // The capture still holds the first summary, so the second minute adds exactly one.
  EXPECT_EQ(LogCapture::get().grep("loss/min").size(), 2u);
}

}  // namespace
}  // namespace trelvo
