// The tunnel's threads against an in-memory device and a WireGuard relay on loopback.
#include <gtest/gtest.h>

#include "core/wg_conf.h"
#include "mini_relay.h"
#include "tunnel/handshake_probe.h"
#include "tunnel/tunnel_probe.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::MemoryDriver;
using testing::MiniRelay;
using testing::MiniRelayOptions;

constexpr Ipv4 probe_ip = Ipv4::of(10, 66, 0, 1);
constexpr Ipv4 game_server = Ipv4::of(203, 0, 113, 9);

WgConf conf_for(const MiniRelay& relay, std::uint16_t mtu = 1420) {
  WgConf c;
  c.private_key = relay.client_private;
  c.public_key = wg_public_key(relay.relay_private);
  c.address = {10, 66, 0, 2};
  c.prefix = 24;
  c.mtu = mtu;
  return c;
}

GameRoute route(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t prefix) {
  return GameRoute{{a, b, c, d}, prefix};
}

Bytes echo(Ipv4 from, Ipv4 to, std::uint16_t id, std::uint16_t seq) {
  auto p = build_tunnel_ping(from.value, to.value, id, seq);
  return {p.begin(), p.end()};
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::unique_ptr<Tunnel> start(MemoryDriver& driver, MiniRelay& relay, std::vector<std::uint16_t> ports = {},
                              std::vector<GameRoute> routes = {route(203, 0, 113, 0, 24), route(10, 66, 0, 0, 24)}) {
  auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, std::move(routes), std::move(ports));
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  if (!t) return nullptr;
  EXPECT_TRUE(wait_handshake(**t, 3s).has_value());
  return std::move(*t);
}

TEST(TunnelMemory, PlainTunnelCarriesPingsAndGameTraffic) {
  MiniRelay relay;
  MemoryDriver driver;
  driver.leftover = true;
  auto t = start(driver, relay);
  ASSERT_TRUE(t);
  EXPECT_TRUE(driver.removed);
  EXPECT_EQ(driver.log->address, Ipv4::of(10, 66, 0, 2));
  EXPECT_EQ(driver.log->prefix, 32);  // the address alone routes nothing
  EXPECT_EQ(t->mtu, 1420u);
  EXPECT_EQ(t->luid, 0x2au);

  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ping_through_tunnel(*t, 1s).has_value());
  EXPECT_EQ(t->counters().pings_sent, 2u);
  EXPECT_EQ(t->counters().pings_answered, 2u);
  const auto seen = relay.packets();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][27], 0);
  EXPECT_EQ(seen[1][27], 1);
  // Tunnel ping replies are consumed, even though 10.66.0.0/24 is a game route.
  EXPECT_EQ(driver.log->written_count(), 0u);
  EXPECT_EQ(t->counters().game_rx_packets, 0u);

  // Packets the tunnel never carries, then one game packet and a foreign echo from the probe address.
  driver.log->inject_all({Bytes(19, 0x45), echo(Ipv4::of(10, 66, 0, 2), Ipv4::of(10, 1, 2, 255), 1, 1),
                          echo(Ipv4::of(10, 66, 0, 2), Ipv4::of(239, 255, 255, 250), 1, 1),
                          echo(Ipv4::of(10, 66, 0, 2), game_server, 0x1111, 1),
                          echo(Ipv4::of(10, 66, 0, 2), probe_ip, 0x2222, 1)});
  ASSERT_TRUE(eventually([&] { return driver.log->written_count() == 2; }));
  EXPECT_EQ(relay.packets().size(), 4u);
  EXPECT_EQ(t->counters().game_tx_packets, 2u);  // 203.0.113.9 and 10.66.0.1 both lie in game routes
  EXPECT_EQ(t->counters().game_rx_packets, 1u);  // the reply from the probe address is not counted
  EXPECT_GE(t->counters().down_expected, 4u);
  EXPECT_EQ(t->counters().down_gaps, 0u);

  EXPECT_TRUE(tunnel_handshake_rtt(*t).has_value());
  const int before = relay.initiations;
  force_handshake(*t);
  EXPECT_TRUE(eventually([&] { return relay.initiations == before + 1; }));

  stop_tunnel(*t);
  stop_tunnel(*t);
  EXPECT_FALSE(ping_through_tunnel(*t, 100ms).has_value());  // tun-in is gone
  drop_tunnel(*t);
  EXPECT_TRUE(driver.log->closed);
  EXPECT_FALSE(ping_through_tunnel(*t, 100ms).has_value());
  EXPECT_EQ(t->counters().pings_sent, 4u);
}

// The tunnel carries packets as the system hands them over (the kernel translates the
// source of a socket that kept the LAN address); a reply from outside the game routes
// (here the relay answering for an address no route holds) never reaches the system.
TEST(TunnelMemory, PacketsPassUnchangedAndForeignRepliesAreDropped) {
  MiniRelay relay;
  MemoryDriver driver;
  auto t = start(driver, relay, {}, {route(203, 0, 113, 0, 24)});
  ASSERT_TRUE(t);
  constexpr Ipv4 lan = Ipv4::of(192, 168, 1, 20);
  driver.log->inject(echo(lan, game_server, 0x3333, 1));
  ASSERT_TRUE(eventually([&] { return driver.log->written_count() == 1; }));
  ASSERT_EQ(relay.packets().size(), 1u);
  EXPECT_EQ(relay.packets()[0], echo(lan, game_server, 0x3333, 1)) << "sent as it came";
  Bytes reply;
  {
    std::lock_guard lock(driver.log->mu);
    reply = driver.log->written[0];
  }
  EXPECT_EQ(reply, *testing::echo_reply_to(echo(lan, game_server, 0x3333, 1))) << "the reply as it came";

  driver.log->inject(echo(Ipv4::of(10, 66, 0, 2), Ipv4::of(198, 51, 100, 7), 0x3333, 2));
  ASSERT_TRUE(eventually([&] { return t->counters().foreign_source_drops == 1; }));
  EXPECT_EQ(relay.echoes, 2);
  EXPECT_EQ(driver.log->written_count(), 1u);
  EXPECT_EQ(t->counters().game_rx_packets, 1u);
}

TEST(TunnelMemory, MultipathCopiesGoOutOnEveryPathAndReplyCopiesArriveOnce) {
  MiniRelay relay({.ports = 3, .multipath = true});
  MemoryDriver driver;
  auto t = start(driver, relay, relay.ports());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mtu, 1400u);
  EXPECT_EQ(t->paths().sockets.size(), 3u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ping_through_tunnel(*t, 1s).has_value());
  EXPECT_EQ(relay.echoes, 5);  // the relay's replay window took one copy each
  // A reply comes back on the first copy, so the relay may still be reading the later ones.
  EXPECT_TRUE(eventually([&] { return relay.data_in >= 15; }));
  EXPECT_EQ(relay.data_in, 15);  // every ping went out three times
  EXPECT_EQ(t->counters().pings_answered, 5u);
  ASSERT_TRUE(eventually([&] {
    for (auto& r : t->paths().path_received)
      if (r < 5) return false;
    return true;
  }));
  EXPECT_LE(t->counters().down_expected, t->paths().path_received[0].load());
  for (auto& l : t->paths().path_lost) EXPECT_EQ(l, 0u);
}

// An IPv4 packet of `size` bytes to the game server whose payload carries `seq`.
Bytes game_packet(std::size_t size, std::uint16_t seq) {
  Bytes p(size, std::uint8_t(seq * 7));
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8), p[3] = std::uint8_t(size);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t addrs[8] = {10, 66, 0, 2, 203, 0, 113, 9};
  std::memcpy(&p[12], addrs, 8);
  p[20] = std::uint8_t(seq >> 8), p[21] = std::uint8_t(seq);
  return p;
}

TEST(TunnelMemory, BurstsArriveWholeAndInOrder) {
  // Runs of equal sizes longer than one segmented send, broken by other sizes.
  std::vector<Bytes> burst;
  for (std::uint16_t i = 0; i < 150; ++i) burst.push_back(game_packet(i < 100 ? 228 : i % 3 ? 60 : 1000 + i, i));
  for (bool multipath : {false, true}) {
    MiniRelay relay({.ports = multipath ? 3u : 1u, .multipath = multipath});
    MemoryDriver driver;
    auto t = start(driver, relay, multipath ? relay.ports() : std::vector<std::uint16_t>{});
    ASSERT_TRUE(t);
    driver.log->inject_all(burst);
    EXPECT_TRUE(eventually([&] { return relay.packets().size() >= burst.size(); })) << relay.packets().size();
    EXPECT_EQ(relay.packets(), burst) << (multipath ? "multipath" : "plain");
    EXPECT_TRUE(eventually([&] { return relay.data_in >= int(burst.size() * t->paths().sockets.size()); }));
    EXPECT_EQ(relay.data_in, int(burst.size() * t->paths().sockets.size()));
    EXPECT_EQ(t->counters().game_tx_packets, burst.size());
  }
}

TEST(TunnelMemory, DuplicatedAndForgedRepliesDoNotDisturbDelivery) {
  MiniRelay relay({.duplicate_replies = true, .forge_ahead = true});
  MemoryDriver driver;
  auto t = start(driver, relay);
  ASSERT_TRUE(t);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ping_through_tunnel(*t, 1s).has_value()) << "ping " << i;
  driver.log->inject(echo(Ipv4::of(10, 66, 0, 2), game_server, 0x1111, 1));
  ASSERT_TRUE(eventually([&] { return driver.log->written_count() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver.log->written_count(), 1u);  // its copy was dropped
  EXPECT_EQ(t->counters().down_gaps, 0u);     // the forged counters were never taken for real ones
  EXPECT_EQ(t->paths().path_lost[0], 0u);
}

// Relay-to-PC loss as the counters see it, against what the relay dropped or reordered.
// Across paths the copies may arrive in either order, so there only the net loss is fixed.
TEST(TunnelMemory, LossAndReorderingAreCountedAsTheyHappened) {
  struct Case {
    const char* name;
    MiniRelayOptions relay;
    std::size_t delivered;
    std::optional<std::uint64_t> gaps, late;
    std::uint64_t net_loss;
    std::vector<std::uint64_t> path_lost;
  };
  const Case cases[] = {
      {"reordered pairs", {.reorder_pairs = true}, 41, 20, 20, 0, {0}},
      {"every 5th dropped", {.drop_every = 5}, 41 - 8, 8, 0, 8, {8}},
      {"every 4th dropped on one of three paths",
       {.ports = 3, .multipath = true, .drop_every = 4, .drop_path = 1}, 41, std::nullopt, std::nullopt, 0,
       {0, 10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniRelay relay(c.relay);
    MemoryDriver driver;
    auto t = start(driver, relay, c.relay.multipath ? relay.ports() : std::vector<std::uint16_t>{});
    ASSERT_TRUE(t);
    // One at a time, so the relay's order is the order of the requests. The 41st shows
    // what happened to the 40th.
    for (std::uint16_t i = 0; i < 41; ++i) {
      driver.log->inject(echo(Ipv4::of(10, 66, 0, 2), game_server, 0x1111, i));
      ASSERT_TRUE(eventually([&] { return relay.echoes == i + 1; }, 5s)) << i;
    }
    EXPECT_TRUE(eventually([&] { return driver.log->written_count() >= c.delivered; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(driver.log->written_count(), c.delivered);
    const auto& k = t->counters();
    if (c.gaps) {
      EXPECT_EQ(k.down_gaps, *c.gaps);
    }
    if (c.late) {
      EXPECT_EQ(k.down_late, *c.late);
    }
    EXPECT_EQ(k.down_gaps - k.down_late, c.net_loss);
    EXPECT_EQ(k.down_expected, c.delivered + c.net_loss);
    for (std::size_t i = 0; i < c.path_lost.size(); ++i) EXPECT_EQ(t->paths().path_lost[i], c.path_lost[i]) << "path " << i;
  }
}

TEST(TunnelMemory, StartFailuresAndMtuRule) {
  MiniRelay relay;
  {
    MemoryDriver driver;
    driver.refuse = true;
    auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, {}, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, "Failed to create the tunnel adapter: name taken");
  }
  {
    MemoryDriver driver;
    auto bad = conf_for(relay);
    bad.public_key = {};  // an all-zero peer key gives no usable shared secret
    auto t = start_tunnel(driver, bad, relay.endpoint(), probe_ip, {}, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message.rfind("WireGuard setup: ", 0), 0u) << t.error().message;
    EXPECT_TRUE(driver.log->closed);
  }
  struct Case {
    std::uint16_t configured;
    bool multipath;
    std::uint32_t cap;
    std::uint32_t expect;
  };
  for (auto c : {Case{1420, true, 65535, 1400}, Case{1380, true, 65535, 1380}, Case{1420, false, 65535, 1420},
                 Case{1420, false, 1300, 1300}}) {
    MemoryDriver driver;
    driver.log->mtu_cap = c.cap;
    std::vector<std::uint16_t> ports;
    if (c.multipath) ports = {relay.ports()[0], relay.ports()[0]};
    auto t = start_tunnel(driver, conf_for(relay, c.configured), relay.endpoint(), probe_ip, {}, ports);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->mtu, c.expect) << c.configured << (c.multipath ? " multipath" : " plain");
  }
}

// The wait ends with the handshake itself: the age it reports is the time since the reply
// arrived, which a wait that polled every 50 ms would leave at 30-40 ms here.
TEST(TunnelMemory, WaitHandshakeWakesOnTheHandshake) {
  std::chrono::nanoseconds best = 1h;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    MiniRelay relay(MiniRelayOptions{.handshake_delay = 60ms});
    MemoryDriver driver;
    auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, {}, {});
    ASSERT_TRUE(t.ok()) << t.error().message;
    auto age = wait_handshake(**t, 5s);
    ASSERT_TRUE(age);
    best = std::min(best, *age);
  }
  EXPECT_LT(best, 15ms);
}

// Turn ON's check handshake and then at once the tunnel's, with one key: the relay, which
// refuses a second initiation within the flood interval, takes the tunnel's first one.
TEST(TunnelMemory, ATunnelRightAfterTheProbeNeedsNoRetry) {
  MiniRelay relay;
  ASSERT_TRUE(probe_handshake(conf_for(relay), relay.endpoint(), 1500ms).ok());
  MemoryDriver driver;
  auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, {}, {});
  ASSERT_TRUE(t.ok()) << t.error().message;
  ASSERT_TRUE(wait_handshake(**t, 12s));
  EXPECT_EQ(relay.initiations.load(), 2) << "the tunnel's first initiation was refused and retried";
}

// A leftover interface is removed before the tunnel starts; one that a live process holds
// is that process's running tunnel and stays.
TEST(TunnelMemory, LeftoverAdapterOnlyWithoutAHolder) {
  for (bool held : {false, true}) {
    MemoryDriver driver;
    driver.leftover = true;
    if (held) driver.held_by = 4242;
    remove_leftover_adapter(driver);
    EXPECT_EQ(driver.removed, !held);
  }
  MiniRelay relay;
  MemoryDriver driver;
  driver.leftover = true;
  driver.held_by = 4242;
  auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, {}, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "Failed to create the tunnel adapter: a Trelvo tunnel is in use (process 4242)");
  EXPECT_FALSE(driver.removed);
}

// A device error ends tun-out: a warning names it, and the tunnel reports it as ended
// while its pings would still pass.
TEST(TunnelMemory, DeadTunOutIsReported) {
  MiniRelay relay;
  MemoryDriver driver;
  auto t = start_tunnel(driver, conf_for(relay), relay.endpoint(), probe_ip, {}, {});
  ASSERT_TRUE(t.ok()) << t.error().message;
  ASSERT_TRUE(wait_handshake(**t, 5s));
  EXPECT_FALSE(tunnel_thread_ended(**t));
  driver.log->fail_reads(EIO);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tunnel_thread_ended(**t) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tunnel_thread_ended(**t));
  EXPECT_EQ(*tunnel_thread_ended(**t), fmt::format("tun-out ended: reading the device: error {}", EIO));
  EXPECT_TRUE(ping_through_tunnel(**t, 2s)) << "pings do not need tun-out";
  drop_tunnel(**t);
  EXPECT_FALSE(tunnel_thread_ended(**t)->empty());
}

TEST(HandshakeProbe, RightKeyAnswersWrongKeyTimesOut) {
  MiniRelay relay;
  auto rtt = probe_handshake(conf_for(relay), relay.endpoint(), 2s);
  ASSERT_TRUE(rtt.ok()) << rtt.error().message;
  EXPECT_GT(*rtt, 0.0);
  EXPECT_LT(*rtt, 1000.0);

  auto wrong = conf_for(relay);
  wrong.private_key = wg_generate_private_key();
  const auto before = relay.initiations.load();
  const auto start = std::chrono::steady_clock::now();
  auto r = probe_handshake(wrong, relay.endpoint(), 2600ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no WireGuard handshake reply (wrong keys, wrong port, or UDP blocked by a firewall)");
  EXPECT_GE(took, 2600ms);
  EXPECT_LT(took, 5s) << "the deadline ends the probe";
  // A new initiation once a second (at 0 s, just after 1 s and 2 s); a loaded machine may
  // push the third past the deadline, never add a fourth.
  EXPECT_TRUE(eventually([&] { return relay.initiations - before >= 2; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(relay.initiations - before, 3);
}

}  // namespace
}  // namespace trelvo
