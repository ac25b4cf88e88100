// The tunnel in topology T: our client in pc, wireguard-go and the multipath forwarder
// in the relay namespace, the "internet" in isp.
#include <gtest/gtest.h>

#include "core/wg_conf.h"
#include "netns/topo.h"
#include "platform/sys.h"
#include "platform/udp.h"
#include "probe/icmp.h"
#include "routes/install.h"
#include "routes/route_fakes.h"
#include "routes/route_journal.h"
#include "tunnel/handshake_probe.h"
#include "tunnel/tunnel_probe.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4 probe_ip = Ipv4::of(10, 66, 0, 1);
constexpr Ipv4 game_server = Ipv4::of(203, 0, 113, 9);
// The order matters: position in this list is the index into paths().sockets, path_received and
// path_lost, so index 1 is port 4500 in the tests below.
const std::vector<std::uint16_t> mp_ports = {443, 4500, 51005};

// Builds the client's side from the topology's keys. Both keys must decode, because the results
// are dereferenced straight away.
WgConf client_conf(const Topo& topo) {
  WgConf c;
  c.private_key = *decode_wg_key(topo.client_private, "PrivateKey");
  c.public_key = *decode_wg_key(topo.relays[0].public_key, "PublicKey");
  c.address = {10, 66, 0, 2};
  c.prefix = 24;
  return c;
}

// The port here serves plain mode. For multipath the ports come from the list given to up(), and
// the same address is passed along with them.
SocketAddress relay_endpoint(const Topo& topo) {
  return SocketAddress::from_v4(*Ipv4::parse(topo.relays[0].ip), 51820);
}

// An empty port list asks for a plain tunnel, a filled one for multipath with one path per port. A
// driver or start failure is recorded and gives null, so callers must check the pointer before
// using it. A missing handshake is also recorded, but the tunnel is still returned and the test
// goes on.
std::unique_ptr<Tunnel> up(const Topo& topo, std::vector<std::uint16_t> ports, std::vector<GameRoute> routes = {}) {
  auto driver = load_wintun();
  EXPECT_TRUE(driver.ok());
  if (!driver) return nullptr;
  auto t = start_tunnel(**driver, client_conf(topo), relay_endpoint(topo), probe_ip, std::move(routes), ports);
  EXPECT_TRUE(t.ok()) << t.error().message;
  if (!t) return nullptr;
  EXPECT_TRUE(wait_handshake(**t, ports.empty() ? 6s : 4s)) << "no handshake";
  return std::move(*t);
}

// Sends the pings one after another, each waiting for its reply or the timeout, and returns how
// many were answered. Lost pings therefore cost a full timeout each. The pause at the end lets the
// counters settle before a caller compares them.
int answered(Tunnel& t, int count, std::chrono::milliseconds timeout = 1s) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += ping_through_tunnel(t, timeout).has_value();
  // The later copies of the last reply are still on their way.
  std::this_thread::sleep_for(100ms);
  return n;
}

// Returns what the command printed and ignores its exit status, so a command that fails shows up
// only as empty or unexpected text.
std::string in_ns(const std::string& ns, const std::string& cmd) {
  std::string out;
  ns_run(ns, cmd, &out);
  return out;
}

// The first check wants a failing command, since ip exits with an error once the device is gone.
// In the second, grep exits with 1 when it finds nothing, which is the good case here, and the "||
// true" turns that into success.
void expect_nothing_left(const Topo& topo) {
  EXPECT_NE(ns_run(topo.pc, "ip link show TrelvoHQ >/dev/null 2>&1"), 0);
  EXPECT_EQ(in_ns(topo.pc, "ip route show table all | grep TrelvoHQ || true"), "");
}

TEST(TunnelNetns, PlainTunnelCarriesPingsAndGameRoutes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  auto t = up(topo, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->paths().sockets.size(), 1u);
  // The multipath test expects 1400 instead, where each datagram carries a further 12-byte header
  // in front of the WireGuard data.
  EXPECT_EQ(t->mtu, 1420u);
  auto rtt = ping_through_tunnel(*t, 1s);
  ASSERT_TRUE(rtt);
  EXPECT_GT(*rtt, 0.0);
  EXPECT_EQ(answered(*t, 4), 4);
  EXPECT_TRUE(tunnel_handshake_rtt(*t).has_value());

  const GameRoute game{{203, 0, 113, 0}, 24};
  add_tunnel_routes(*t, {game});
  ASSERT_TRUE(add_route(t->luid, Ipv4Net{Ipv4::of(203, 0, 113, 0), 24}).ok());
  EXPECT_EQ(best_route_luid(game_server), t->luid);
  auto icmp = open_icmp();
  ASSERT_TRUE(icmp.ok()) << icmp.error().message;
  EXPECT_TRUE(icmp_echo(*icmp, game_server, 2s).has_value());
  EXPECT_GE(t->counters().game_tx_packets, 1u);
  EXPECT_GE(t->counters().game_rx_packets, 1u);
  // One ping, four more from answered() and the game server's echo reply make 1 + 4 + 1 = 6
  // packets from the relay.
  EXPECT_GE(t->counters().down_expected, 6u);
  EXPECT_EQ(t->counters().down_gaps, 0u);

  const auto& relay = topo.relays[0];
  // Client A's line: a handshake time, and bytes both ways.
  const auto peer = "grep -F '" + topo.client_public + "' | cut -f2-";
  // wg prints one line per peer, the key first and then tab-separated values. The key is base64
  // and is matched as a fixed string, and cutting it off leaves the number at the start for atoll.
  // A peer without a handshake shows 0, and empty output reads as 0 too.
  const auto handshake = in_ns(relay.ns, "wg show " + relay.wg + " latest-handshakes | " + peer);
  EXPECT_GT(std::atoll(handshake.c_str()), 0) << handshake;
  const auto transfer = in_ns(relay.ns, "wg show " + relay.wg + " transfer | " + peer);
  long long rx = 0, tx = 0;
  EXPECT_EQ(std::sscanf(transfer.c_str(), "%lld %lld", &rx, &tx), 2) << transfer;
  EXPECT_GT(rx, 0);
  EXPECT_GT(tx, 0);

  drop_tunnel(*t);
  expect_nothing_left(topo);
}

// A game already in a match: a socket connected to its server and one bound to the LAN
// address, both opened while the server was reached directly, keep working once the
// server's range moves into the tunnel (the relay takes only the tunnel's address, the
// kernel translates theirs).
TEST(TunnelNetns, SocketsOpenedBeforeTheTunnelMoveIntoIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const auto server = SocketAddress::from_v4(game_server, 7);
  auto connected = UdpSocket::open();
  auto lan_bound = UdpSocket::bind(SocketAddress::from_v4(*Ipv4::parse(topo.pc_ip), 0));
  ASSERT_TRUE(connected.ok() && lan_bound.ok());
  ASSERT_TRUE(connected->connect(server).ok());
  const std::vector<std::uint8_t> hello = {'m', 'a', 't', 'c', 'h'};
  // Sends and waits up to one second, at most five times, because a single UDP datagram may get
  // lost. Only the length of the answer is compared, so an echo of an earlier attempt counts as
  // well.
  auto echoed = [&](const UdpSocket& s, bool is_connected) {
    std::vector<std::uint8_t> buf(64);
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)(is_connected ? s.send(hello) : s.send_to(hello, server));
      auto n = s.recv(buf, 1s);
      if (n && *n == hello.size()) return true;
    }
    return false;
  };
  // Both sockets have to work before the tunnel exists; otherwise a failure further down would say
  // nothing about the move.
  ASSERT_TRUE(echoed(*connected, true)) << "the server answers directly";
  ASSERT_TRUE(echoed(*lan_bound, false));

  testing::test_home();  // the route journal's
  const std::vector<GameRoute> game = {GameRoute{{203, 0, 113, 0}, 24}};
  auto t = up(topo, {}, game);
  ASSERT_TRUE(t);
  ASSERT_TRUE(install_game_routes(system_routes(), t->luid, t->address, game).ok());
  // Taken after the routes are in place, so the differences below cover just the two echo
  // exchanges: at least one packet each way per socket, hence 2.
  const auto tx = t->counters().game_tx_packets.load(), rx = t->counters().game_rx_packets.load();
  EXPECT_TRUE(echoed(*connected, true)) << "connected socket";
  EXPECT_TRUE(echoed(*lan_bound, false)) << "socket bound to the LAN address";
  EXPECT_GE(t->counters().game_tx_packets - tx, 2u) << "through the tunnel";
  EXPECT_GE(t->counters().game_rx_packets - rx, 2u);
  remove_game_routes(system_routes(), t->luid, t->address, game);
  remove_route_journal();
  drop_tunnel(*t);
  expect_nothing_left(topo);
}

// The relay forwards whatever reaches our tunnel address: a datagram from an address
// outside the game routes is dropped and counted; one from the relay's own tunnel address
// comes through.
TEST(TunnelNetns, PacketsFromOutsideTheGameRoutesAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  auto t = up(topo, {}, {GameRoute{{203, 0, 113, 0}, 24}});
  ASSERT_TRUE(t);
  auto sink = UdpSocket::open();
  ASSERT_TRUE(sink.ok());
  const auto port = std::to_string(sink->local_address()->port);
  const auto& relay = topo.relays[0];
  // The address must exist on the relay before a socket there can bind to it; the loopback device
  // is enough for that.
  ASSERT_EQ(ns_run(relay.ns, "ip addr add 198.51.100.1/32 dev lo"), 0);
  // Binding the Python socket is what sets the datagram's source address. True means the script
  // ran without an error, not that anything arrived.
  auto send_from = [&](const char* source, const char* text) {
    return ns_run(relay.ns, std::string("python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                        "s.bind(('") + source + "', 0)); s.sendto(b'" + text + "', ('10.66.0.2', " + port +
                                "))\"") == 0;
  };
  std::vector<std::uint8_t> buf(64);
  // The foreign datagram goes first on purpose. Had it got through, the single recv below would
  // return "foreign" instead of "relay", so no wait for silence is needed.
  ASSERT_TRUE(send_from("198.51.100.1", "foreign"));
  ASSERT_TRUE(send_from("10.66.0.1", "relay"));
  auto n = sink->recv(buf, 3s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "relay") << "the foreign datagram came first";
  EXPECT_EQ(t->counters().foreign_source_drops, 1u);
  ns_run(relay.ns, "ip addr del 198.51.100.1/32 dev lo");
  drop_tunnel(*t);
}

TEST(TunnelNetns, MultipathSurvivesOneDeadPortAndStopsWithAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const auto& relay = topo.relays[0];
  {
    // This tunnel is never dropped explicitly. It goes when the block ends, and the check after
    // the block shows that destroying the object alone removes the device and its routes.
    auto t = up(topo, mp_ports);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->paths().sockets.size(), 3u);
    EXPECT_EQ(t->mtu, 1400u);
    EXPECT_EQ(answered(*t, 5), 5);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(t->paths().path_received[i], 5u) << "port " << mp_ports[i];
    // Three copies of each reply, one decapsulated.
    EXPECT_LT(t->counters().down_expected, t->paths().path_received[0] + 3);
  }
  expect_nothing_left(topo);

  // Blocked before the tunnel starts, so that even handshake copies never arrive on this path and
  // its count can be compared with exactly 0.
  ASSERT_EQ(ns_run(topo.pc, topo.netns_dir + "/drop-udp.sh " + relay.ns + " 4500"), 0);
  auto t = up(topo, mp_ports);
  ASSERT_TRUE(t);
  EXPECT_EQ(answered(*t, 10), 10);
  EXPECT_EQ(t->paths().path_received[1], 0u) << "the dead path";
  EXPECT_GE(t->paths().path_received[0], 10u);
  EXPECT_GE(t->paths().path_received[2], 10u);

  // With 4500 already blocked, these two cut the last live paths under a running tunnel. The
  // shorter 300 ms timeout keeps four certain failures to about 1.2 s.
  for (const char* port : {"443", "51005"})
    ASSERT_EQ(ns_run(topo.pc, topo.netns_dir + "/drop-udp.sh " + relay.ns + " " + port), 0);
  EXPECT_EQ(answered(*t, 4, 300ms), 0);
  // The rules live in the relay's namespace and outlast the tunnel, so all three are taken away,
  // including the 4500 one from earlier.
  for (const char* port : {"443", "4500", "51005"})
    ns_run(topo.pc, topo.netns_dir + "/undrop-udp.sh " + relay.ns + " " + port);
}

// nftables drops every Nth datagram the relay sends to one of our path sockets; the loss
// counters must show exactly what was dropped. A few pings first, so the windows have
// started, and one after the drop ends, so the last drop shows too.
TEST(TunnelNetns, LossCountersMatchRealDrops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  // Matches on the local port of one path's socket, inside pc, so only what the relay sends to
  // that path is hit. The port is known only once the tunnel is up.
  auto drop = [&](const Tunnel& t, std::size_t path, int nth) {
    const auto port = std::to_string(t.paths().sockets[path].local_address()->port);
    return ns_run(topo.pc, topo.netns_dir + "/drop-udp.sh " + topo.pc + " " + port + " " + std::to_string(nth)) == 0;
  };
  auto undrop = [&](const Tunnel& t, std::size_t path) {
    const auto port = std::to_string(t.paths().sockets[path].local_address()->port);
    ns_run(topo.pc, topo.netns_dir + "/undrop-udp.sh " + topo.pc + " " + port);
  };
  {
    SCOPED_TRACE("plain, every 5th reply dropped");
    auto t = up(topo, {});
    ASSERT_TRUE(t);
    ASSERT_EQ(answered(*t, 3), 3);
    ASSERT_TRUE(drop(*t, 0, 5));
    // Every 5th of 50 replies makes about 10 lost. The range 8 to 12 below leaves room for other
    // datagrams that move the rule's count along.
    const int lost = 50 - answered(*t, 50, 500ms);
    undrop(*t, 0);
    ASSERT_EQ(answered(*t, 1), 1);
    EXPECT_GE(lost, 8);
    EXPECT_LE(lost, 12);
    const auto& k = t->counters();
    // A packet that arrives after a later one first counts as a gap and then as late, so the
    // difference leaves only what never came.
    EXPECT_EQ(k.down_gaps - k.down_late, static_cast<std::uint64_t>(lost));
    EXPECT_EQ(t->paths().path_lost[0], static_cast<std::uint64_t>(lost));
  }
  {
    SCOPED_TRACE("multipath, every 4th copy dropped on the second path");
    auto t = up(topo, mp_ports);
    ASSERT_TRUE(t);
    ASSERT_EQ(answered(*t, 3), 3);
    ASSERT_TRUE(drop(*t, 1, 4));
    EXPECT_EQ(answered(*t, 40), 40) << "the other paths carry every reply";
    undrop(*t, 1);
    ASSERT_EQ(answered(*t, 1), 1);
    const auto& p = t->paths();
    // Path 0 loses nothing, so what it received beyond path 1 is what the rule removed: about 10
    // of 40, with 8 as the lower limit.
    const std::uint64_t dropped = p.path_received[0] - p.path_received[1];
    EXPECT_GE(dropped, 8u);
    EXPECT_EQ(p.path_lost[1], dropped);
    EXPECT_EQ(p.path_lost[0], 0u);
    EXPECT_EQ(p.path_lost[2], 0u);
    EXPECT_EQ(t->counters().down_gaps - t->counters().down_late, 0u);
  }
}

// Reads the kernel's own counter of the relay's WireGuard device, which counts packets after
// decryption, so fragments of one datagram add one.
std::uint64_t relay_rx_packets(const Topo& topo) {
  return std::strtoull(
      in_ns(topo.relays[0].ns, "cat /sys/class/net/" + topo.relays[0].wg + "/statistics/rx_packets").c_str(), nullptr,
      10);
}

TEST(TunnelNetns, BurstsOfLargePacketsCrossALinkWithASmallerMtu) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  auto t = up(topo, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(add_route(t->luid, Ipv4Net{Ipv4::of(203, 0, 113, 0), 24}).ok());
  // A datagram carrying a 1,300-byte packet no longer fits the link whole: the kernel
  // refuses to send a run of them segmented, and they go out one by one, fragmented.
  const std::string mtu = in_ns(topo.pc, "cat /sys/class/net/" + topo.pc_if + "/mtu");
  ASSERT_EQ(ns_run(topo.pc, "ip link set " + topo.pc_if + " mtu 1280"), 0);
  const auto before = relay_rx_packets(topo);
  auto sock = UdpSocket::open();
  ASSERT_TRUE(sock.ok());
  // 28 bytes are the IPv4 header (20) and the UDP header (8), so each packet entering the tunnel
  // is 1,300 bytes, already above the link's 1,280 before WireGuard adds its own part.
  const std::vector<std::uint8_t> payload(1300 - 28, 0x5a);
  for (int i = 0; i < 20; ++i) (void)sock->send_to(payload, SocketAddress::from_v4(game_server, 9));
  // Polls for at most 100 x 20 ms = 2 s and stops as soon as all 20 are counted. No reply is
  // needed, as only the relay's counter is looked at.
  for (int i = 0; i < 100 && relay_rx_packets(topo) - before < 20; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(relay_rx_packets(topo) - before, 20u);
  ns_run(topo.pc, "ip link set " + topo.pc_if + " mtu " + mtu);
  drop_tunnel(*t);
  expect_nothing_left(topo);
}

TEST(TunnelNetns, HandshakeProbeTellsRightKeyFromWrong) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  auto rtt = probe_handshake(client_conf(topo), relay_endpoint(topo), 4s);
  ASSERT_TRUE(rtt.ok()) << rtt.error().message;
  EXPECT_GT(*rtt, 0.0);

  auto wrong = client_conf(topo);
  // Only the private key changes. The relay does not know the matching public key and stays
  // silent, so the probe ends by its timeout, which is why that is shorter here.
  wrong.private_key = wg_generate_private_key();
  auto r = probe_handshake(wrong, relay_endpoint(topo), 1500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no WireGuard handshake reply (wrong keys, wrong port, or UDP blocked by a firewall)");
}

}  // namespace
}  // namespace trelvo
