/*
 * Checks how datagrams become flows, flows become a discovery snapshot, and a local UDP port is
 * traced to a watched process. The fixture tests feed record_flow_packet with made-up pids and a
 * manual clock, then read either the table itself or the snapshot built from it, so every rate and
 * timeout is exact. The JSON tests take a snapshot through text and back. The owner tests cover
 * the step before recording: a lookup turns a datagram's two ends into a pid, and the table counts
 * that datagram only if the pid is in the watched set. The last test does this with a real socket
 * and forked processes.
 */
#include "discovery/flow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "discovery/discovery.h"
#include "discovery/flow_owners.h"
#include "platform/sys.h"
#include "platform/udp.h"
#include "discovery/snap.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t game = 4242;
// Has to lie outside the ranges that RemoteAddressFilter shows being ignored, or the tests that
// send to it would find an empty table.
constexpr Ipv4 server = Ipv4::of(203, 0, 113, 77);

// Each test gets its own table and clock, and time moves only when send() or the test advances it.
struct Table : ::testing::Test {
  SharedFlowTable shared;
  ManualClock clock;
  void SetUp() override { set_watched_pids(shared, {game}); }
  // Each datagram goes out `every` after the one before.
  void send(Ipv4 to, std::uint16_t port, int count, std::chrono::milliseconds every, std::uint32_t pid = game,
            Direction dir = Direction::Sent) {
    // The clock moves before each record, so the first datagram is at `every` rather than at zero,
    // and on return clock.now() is the time of the last one. Tests that measure silence or windows
    // count from there.
    for (int i = 0; i < count; ++i) {
      clock.advance(every);
      std::lock_guard lock(shared.mutex);
      record_flow_packet(shared.table, pid, to, port, 64, dir, clock.now());
    }
  }
  // Building a snapshot also ages the shared table: it zeroes the rate of silent flows and drops
  // those silent for too long, so calling this can change what flow() returns next.
  DiscoverySnap snap() { return build_discovery_snap(shared, true, std::nullopt, clock.now()); }
  // Points into the table and is no copy, so it must not be used after a snapshot has dropped the
  // flow.
  const Flow* flow(Ipv4 a) {
    auto it = shared.table.flows.find(a);
    return it == shared.table.flows.end() ? nullptr : &it->second;
  }
};

TEST_F(Table, RemoteAddressFilter) {
  struct Case {
    const char* addr;
    bool recorded;
  } cases[] = {
      {"192.168.1.1", false}, {"172.20.0.1", false},    {"239.255.255.250", false}, {"10.1.2.3", false},
      {"127.0.0.1", false},   {"255.255.255.255", false}, {"224.0.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},   {"172.15.255.255", true}, {"100.64.0.1", true},       {"169.254.1.1", true},
      {"0.0.0.0", true},      {"11.0.0.1", true},       {"223.255.255.255", true},
  };
  for (const auto& c : cases) {
    Ipv4 a = *Ipv4::parse(c.addr);
    send(a, 27015, 1, 0ms);
    EXPECT_EQ(flow(a) != nullptr, c.recorded) << c.addr;
  }
}

TEST_F(Table, OnlyWatchedProcessesAreRecorded) {
  send(server, 27015, 5, 10ms, 999);
  EXPECT_TRUE(shared.table.flows.empty());
  // An empty set turns watching off altogether, so even the pid that was watched until now leaves
  // no flow.
  set_watched_pids(shared, {});
  EXPECT_FALSE(shared.watching);
  send(server, 27015, 5, 10ms, game);
  EXPECT_TRUE(shared.table.flows.empty());
}

TEST_F(Table, WatchedSetChangeKeepsFlowsAndEqualSetKeepsGeneration) {
  send(server, 27015, 3, 10ms);
  // The generation tells the owner lookup that its answers are stale, so it must move when the set
  // changes and stay put when the same set is given again, which would otherwise force a needless
  // new look at the sockets.
  auto gen = shared.watched_generation.load();
  set_watched_pids(shared, {game});
  EXPECT_EQ(shared.watched_generation.load(), gen);
  set_watched_pids(shared, {game + 1});
  EXPECT_EQ(shared.watched_generation.load(), gen + 1);
  ASSERT_NE(flow(server), nullptr);
  send(server, 27015, 1, 10ms);  // the old pid is no longer counted
  EXPECT_EQ(flow(server)->packets_up, 3u);
}

TEST_F(Table, CountsBothDirectionsAndKeepsLatestPortAndPid) {
  set_watched_pids(shared, {game, 7});
  send(server, 27015, 3, 10ms, game, Direction::Sent);
  // Flows are keyed by remote address alone, so another port and another pid still land in the
  // same entry: 3 up and 2 down give 5 * 64 = 320 bytes, and the later datagram's port and pid
  // replace the earlier ones.
  send(server, 27016, 2, 10ms, 7, Direction::Received);
  const Flow* f = flow(server);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->packets_up, 3u);
  EXPECT_EQ(f->packets_down, 2u);
  EXPECT_EQ(f->bytes, 5u * 64);
  EXPECT_EQ(f->port, 27016);
  EXPECT_EQ(f->pid, 7u);
  EXPECT_EQ(f->last_seen, clock.now());
}

// A game that sends a datagram every 12 ms: top server at once, Match when the first
// 2 s window completes, match server from the 200th datagram on.
TEST_F(Table, MatchServerEmergesOnTime) {
  send(server, 27015, 1, 12ms);
  auto s = snap();
  EXPECT_EQ(s.top_servers, std::vector<Ipv4>{server});
  EXPECT_EQ(s.phase, DiscoveryPhase::Idle);
  EXPECT_TRUE(s.match_servers.empty());

  send(server, 27015, 167, 12ms);  // last one at 2.004 s
  s = snap();
  EXPECT_EQ(s.phase, DiscoveryPhase::Match);
  ASSERT_EQ(s.flows.size(), 1u);
  // The window holds 1 + 167 = 168 datagrams over 167 * 12 ms = 2.004 s, about 83.8 per second,
  // which the tolerance covers.
  EXPECT_NEAR(s.flows[0].pps, 83.3, 0.6);
  EXPECT_TRUE(s.match_servers.empty());

  send(server, 27015, 31, 12ms);  // 199 datagrams
  EXPECT_TRUE(snap().match_servers.empty());
  send(server, 27015, 1, 12ms);
  EXPECT_EQ(snap().match_servers, std::vector<Ipv4>{server});
}

// The table orders by address; match servers come busiest first, web ports never.
TEST_F(Table, MatchServersBusiestFirst) {
  const Ipv4 a = Ipv4::of(198, 51, 100, 1), b = Ipv4::of(198, 51, 100, 2), c = Ipv4::of(203, 0, 113, 5);
  send(a, 27015, 210, 1ms);
  send(c, 443, 900, 1ms);
  send(b, 27016, 400, 1ms);
  // All sends together take 1.81 s, so no 2 s window completes and the order must come from the
  // datagram counts: first 400 against 210, then 400 against 510 once a has sent 300 more.
  EXPECT_EQ(snap().match_servers, (std::vector<Ipv4>{b, a}));
  send(a, 27015, 300, 1ms);
  EXPECT_EQ(snap().match_servers, (std::vector<Ipv4>{a, b}));
}

TEST_F(Table, RateRefreshesEveryTwoSeconds) {
  send(server, 27015, 101, 20ms);  // both ends of the 2 s window count: 101 / 2
  EXPECT_NEAR(flow(server)->pps, 50.5, 0.01);
  // The datagram that closes a window also starts the next one with a count of zero, so these 20
  // span exactly 2 s and give 20 / 2 = 10.
  send(server, 27015, 20, 100ms);  // then 10 pps
  EXPECT_NEAR(flow(server)->pps, 10.0, 0.01);
  EXPECT_EQ(flow(server)->window_packets, 0u);
}

TEST_F(Table, PhaseThreshold) {
  struct Case {
    std::uint16_t port;
    int packets;
    std::chrono::microseconds span;  // from the first to the last datagram
    DiscoveryPhase phase;
  } cases[] = {
      {27015, 30, 2'000'000us, DiscoveryPhase::Match},  // exactly 15 pps
      {27015, 30, 2'013'423us, DiscoveryPhase::Lobby},  // 14.9 pps
      {443, 3000, 2'000'000us, DiscoveryPhase::Lobby},
      {80, 3000, 2'000'000us, DiscoveryPhase::Lobby},
  };
  for (const auto& c : cases) {
    SharedFlowTable t;
    set_watched_pids(t, {game});
    TimePoint start = clock.now();
    for (int i = 0; i < c.packets; ++i) {
      // The last datagram is placed exactly at the span's end; by the even spacing, number 29 of
      // 30 would fall at 1.93 s and the 2 s window would never close. With it, 30 / 2 s is 15 and
      // still Match, while 30 / 2.013423 s is 14.9 and only Lobby.
      auto at = i == c.packets - 1 ? c.span : c.span * i / c.packets;
      record_flow_packet(t.table, game, server, c.port, 64, Direction::Sent, start + at);
    }
    auto s = build_discovery_snap(t, true, std::nullopt, start + c.span);
    EXPECT_EQ(s.phase, c.phase) << c.port << " " << c.packets;
    if (c.port == 443 || c.port == 80) {
      EXPECT_TRUE(s.match_servers.empty());
      EXPECT_TRUE(s.top_servers.empty());
    }
  }
}

TEST_F(Table, SilentFlowsLoseTheirRateThenDisappear) {
  send(server, 27015, 101, 20ms);
  clock.advance(3000ms);
  EXPECT_EQ(snap().phase, DiscoveryPhase::Match);  // exactly 3 s is not yet silent
  clock.advance(500ms);
  auto s = snap();
  EXPECT_EQ(s.phase, DiscoveryPhase::Idle);
  ASSERT_EQ(s.flows.size(), 1u);
  EXPECT_EQ(s.flows[0].pps, 0.0);
  EXPECT_EQ(flow(server)->pps, 0.0);  // the stored rate, not only the copy
  clock.advance(116s);                // 119.5 s silent
  EXPECT_EQ(snap().flows.size(), 1u);
  // This makes exactly 120 s of silence, where the flow is already gone, whereas at exactly 3 s
  // the rate was still kept.
  clock.advance(500ms);
  EXPECT_TRUE(snap().flows.empty());
  EXPECT_TRUE(shared.table.flows.empty());
}

TEST_F(Table, TenFlowsKeepTheEightBusiest) {
  // Flow i gets 10 * (i + 1) datagrams; the three busiest are web flows.
  for (int i = 0; i < 10; ++i) {
    std::uint16_t port = i >= 7 ? (i % 2 ? 443 : 80) : 27000 + i;
    send(Ipv4::of(203, 0, 113, static_cast<std::uint8_t>(i + 1)), port, 10 * (i + 1), 1ms);
  }
  // The web flows end in .8, .9 and .10 with 80, 90 and 100 datagrams. They take three of the
  // eight places in the flow list but are passed over for top_servers, which stops at four
  // although .3 is also in the list.
  auto s = snap();
  ASSERT_EQ(s.flows.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.flows[i].server, Ipv4::of(203, 0, 113, static_cast<std::uint8_t>(10 - i)));
  std::vector<Ipv4> top{Ipv4::of(203, 0, 113, 7), Ipv4::of(203, 0, 113, 6), Ipv4::of(203, 0, 113, 5), Ipv4::of(203, 0, 113, 4)};
  EXPECT_EQ(s.top_servers, top);
  EXPECT_TRUE(s.match_servers.empty());  // the busiest non-web flow has 70 datagrams
}

TEST(SnapJson, RoundTripAndKeyOrder) {
  DiscoverySnap s;
  s.running = true;
  s.phase = DiscoveryPhase::Match;
  s.flows = {{server, 27015, 83.25}, {Ipv4::of(1, 2, 3, 4), 443, 0.1}};
  s.match_servers = {server};
  s.top_servers = {server};
  const auto text = json_compact(to_json(s));
  // Comparing the whole text pins the key order, the null for a missing error and the [address,
  // port, rate] form of a flow.
  EXPECT_EQ(text,
            R"({"running":true,"error":null,"phase":"Match","flows":[["203.0.113.77",27015,83.25],)"
            R"(["1.2.3.4",443,0.1]],"match_servers":["203.0.113.77"],"top_servers":["203.0.113.77"]})");
  auto back = DiscoverySnap::from_json(*json_parse(text));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  s.error = "Discovery could not start: x";
  EXPECT_EQ(*DiscoverySnap::from_json(to_json(s)), s);
}

TEST(SnapJson, ReaderRules) {
  const std::string tail = R"("flows":[],"match_servers":[],"top_servers":[])";
  // Accepted are a missing error, an unknown key, a phase written as an object with a null value,
  // and the whole snapshot as a plain array in field order. A repeated key, a missing required
  // field, a short flow or a port above 65535 is refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"running":false,"phase":"Idle",)" + tail + "}", true},
      {R"({"running":false,"phase":{"Lobby":null},"zz":1,)" + tail + "}", true},
      {R"({"running":false,"phase":"Busy",)" + tail + "}", false},
      {R"({"running":false,"phase":{"Match":1},)" + tail + "}", false},
      {R"({"running":false,"running":true,"phase":"Idle",)" + tail + "}", false},
      {R"({"running":false,"error":null,"phase":"Idle","flows":[],"match_servers":[]})", false},
      {R"({"phase":"Idle",)" + tail + "}", false},
      {R"({"running":false,"phase":"Idle","flows":[["1.2.3.4",1]],"match_servers":[],"top_servers":[]})", false},
      {R"({"running":false,"phase":"Idle","flows":[["1.2.3",1,2]],"match_servers":[],"top_servers":[]})", false},
      {R"({"running":false,"phase":"Idle","flows":[["1.2.3.4",70000,2]],"match_servers":[],"top_servers":[]})",
       false},
      {R"({"running":false,"phase":"Idle","flows":[],"match_servers":["x"],"top_servers":[]})", false},
      {R"([true,"e","Lobby",[],[],[]])", true},
  };
  for (const auto& c : cases) {
    auto doc = json_parse(c.text);
    // A text may be refused by the parser or by the snapshot reader; the test does not tell which.
    bool ok = doc.ok() && DiscoverySnap::from_json(*doc).ok();
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

// One look at the game's sockets, counting what the kernel would be asked.
struct FakeSockets {
  std::map<std::uint16_t, std::uint32_t> game;  // port -> the game's process holding it
  std::set<std::uint16_t> others;               // ports only other sockets hold
  std::set<Ipv4> taken;                         // remotes another socket takes on every port
  // A pointer, because each look hands out a copy of this struct and all copies must add to one
  // count.
  int* asks;
  bool may_hold(std::uint16_t port) const { return game.count(port) > 0; }
  bool port_in_use(std::uint16_t port) const { return may_hold(port) || others.count(port) > 0; }
  std::optional<std::uint32_t> holder(const UdpEnds& e) const {
    ++*asks;
    if (taken.count(e.remote)) return std::nullopt;
    // Throws for a port that is not in `game`, so may_hold must be true before this is called.
    return game.at(e.local_port);
  }
};

TEST(FlowOwnersMap, RebuildRules) {
  ManualClock clock;
  const Ipv4 local = Ipv4::of(10, 77, 0, 2), other_server = Ipv4::of(203, 0, 113, 78);
  int looks = 0, asks = 0;
  FakeSockets now{{{5000, 11}}, {7000}, {other_server}, &asks};
  // The lambda returns `now` by value, so later edits to `now` stay unseen until the next look.
  // The two durations are the shortest wait before an unknown port may cause a new look and the
  // age at which a look expires.
  FlowOwnersOf<FakeSockets> owners([&](const std::set<std::uint32_t>&) { ++looks; return now; }, {}, 1000ms, 10s);
  auto owner = [&](std::uint16_t port, std::uint64_t generation = 0, Ipv4 remote = server) {
    return owners.owner(UdpEnds{local, port, remote, 27015}, generation, clock.now());
  };
  EXPECT_EQ(owner(5000), 11u);  // first use looks
  EXPECT_EQ(owner(6000), std::nullopt);  // unknown, but looked at just now
  EXPECT_EQ(looks, 1);
  now.game[6000] = 12;
  clock.advance(999ms);
  EXPECT_EQ(owner(6000), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(owner(6000), 12u);  // unknown port, interval passed
  EXPECT_EQ(looks, 2);
  for (int i = 0; i < 1000; ++i) owner(8000);  // a port no socket has
  clock.advance(5s);
  // The 1 s wait is long over here, so only port_in_use keeps these calls from looking again.
  for (int i = 0; i < 1000; ++i) owner(7000);  // another socket's port: nothing to learn
  EXPECT_EQ(looks, 2);

  // A steady flow asks the kernel once per look, whatever its answer.
  asks = 0;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(owner(5000), 11u);
    EXPECT_EQ(owner(5000, 0, other_server), std::nullopt);
  }
  // One ask for each of the two remotes over 2,000 calls: the refusal for other_server is
  // remembered just like a pid.
  EXPECT_EQ(asks, 2);
  now.game = {{5000, 13}};
  EXPECT_EQ(owner(5000), 11u);  // as the last look saw it
  EXPECT_EQ(owner(5000, 1), 13u);  // watched set changed
  EXPECT_EQ(looks, 3);
  now.game = {{5000, 14}};
  clock.advance(10s);
  EXPECT_EQ(owner(5000, 1), 14u);  // too old
  EXPECT_EQ(looks, 4);
  // The two from the steady flow plus one after each of the two later looks, since a new look
  // discards the remembered answers.
  EXPECT_EQ(asks, 4);
}

// One socket held by two processes (as wineserver holds each socket of a game under Wine,
// and started first): the flow goes to a watched holder, the lowest pid among several,
// and to no one when neither is watched.
TEST(FlowOwnersMap, SocketSharedByTwoProcessesGoesToAWatchedHolder) {
  auto sock = UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
  ASSERT_TRUE(sock);
  auto bound = sock->local_address();
  ASSERT_TRUE(bound);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  auto holder = [&] {
    pid_t pid = ::fork();
    // Each child must close its own copy of the write end, or its read would never see the end of
    // the pipe.
    if (pid == 0) {
      ::close(hold[1]);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    return static_cast<std::uint32_t>(pid);
  };
  const std::uint32_t helper = holder(), game_pid = holder();
  ::close(hold[0]);
  { UdpSocket gone = std::move(*sock); }  // only the two children hold it now
  // The expected pid order and the lowest-pid case below both depend on the helper having the
  // smaller pid.
  ASSERT_LT(helper, game_pid);

  const std::uint16_t port = bound->port;
  std::vector<std::uint32_t> holders;
  for (const auto& e : list_udp_endpoints())
    if (e.local.port == port && !e.local.v6) holders = e.pids;
  EXPECT_EQ(holders, (std::vector<std::uint32_t>{helper, game_pid}));
  EXPECT_EQ(count_udp_endpoints({helper, game_pid}), count_udp_endpoints({helper}));  // shared: counted once

  struct Case {
    std::set<std::uint32_t> watched;
    std::optional<std::uint32_t> owner;
  };
  // The last row watches the test process itself, which has closed its copy of the socket and so
  // holds nothing on this port.
  const Case cases[] = {
      {{game_pid}, game_pid},
      {{helper}, helper},
      {{game_pid, helper}, helper},
      {{std::uint32_t(::getpid())}, std::nullopt},
  };
  for (const auto& c : cases) {
    SharedFlowTable shared;
    set_watched_pids(shared, c.watched);
    FlowOwners owners([](const std::set<std::uint32_t>& pids) { return GameSockets(pids, std::uint32_t(::getuid())); },
                      [&] { return shared.table.watched_pids; });
    ManualClock clock;
    const UdpEnds ends{Ipv4::of(127, 0, 0, 1), port, server, 27015};
    EXPECT_EQ(owners.owner(ends, shared.watched_generation, clock.now()), c.owner) << *c.watched.begin();
    if (!c.owner) continue;
    // The table ignores unwatched pids, so the flow appears only if the lookup named a watched
    // holder.
    record_flow_packet(shared.table, *c.owner, server, 27015, 64, Direction::Sent, clock.now());
    ASSERT_EQ(shared.table.flows.count(server), 1u) << "the flow was dropped";
    EXPECT_EQ(shared.table.flows.at(server).pid, *c.owner);
  }

  ::close(hold[1]);
  // With the parent's write end closed, both reads return and the children exit; waiting any
  // earlier would block forever.
  for (pid_t p : {helper, game_pid}) ::waitpid(static_cast<pid_t>(p), nullptr, 0);
}

}  // namespace
}  // namespace trelvo
