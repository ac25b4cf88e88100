/*
 * Tests how WireGuard datagrams leave and arrive over one or several UDP sockets, using real
 * sockets on loopback in place of a relay. In multipath mode a send goes to every path with a
 * 12-byte header in front; in plain mode it goes out bare on the first path. Dead ports show how
 * errors travel: a refused send leaves an error on the socket, which makes the path readable and
 * fails a later send only if no path is left. The last test covers the filter that decides which
 * outbound packets are dropped before they reach the paths.
 */
#include "tunnel/udp_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <thread>

#include "tunnel/tunnel.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Listener {
  // Port 0 lets the system pick a free port, so tests do not collide; port() tells which one it
  // was.
  UdpSocket sock = std::move(*UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0)));
  std::uint16_t port() const { return sock.local_address()->port; }
  // Gives an empty buffer when nothing comes within 500 ms, so a missing datagram fails a size
  // check instead of hanging the test.
  Bytes recv() {
    Bytes b(2048);
    auto n = sock.recv(b, 500ms);
    b.resize(n ? *n : 0);
    return b;
  }
};

// A loopback port where nothing listens: sends to it start failing once the
// port-unreachable answer is back.
std::uint16_t closed_port() {
  // The listener is closed on return, which leaves its port number free and unanswered.
  Listener l;
  return l.port();
}

TEST(UdpPaths, MultipathCopiesCarryOneSessionIdPerPathSet) {
  Listener a, b, c;
  // The port in this address is not where the copies go: the listeners' ports in the list replace
  // it.
  const auto relay = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 51820);
  const std::vector<std::uint16_t> ports = {a.port(), b.port(), c.port()};
  auto p = open_multipath_paths(relay, ports);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->multipath);
  EXPECT_EQ(p->ports, ports);
  ASSERT_EQ(p->path_received.size(), 3u);

  const Bytes wg = {4, 0, 0, 0, 9, 9, 9};
  ASSERT_TRUE(send_on_paths(*p, wg).ok());
  std::vector<Bytes> got = {a.recv(), b.recv(), c.recv()};
  for (const auto& g : got) {
    // 12 bytes go in front: a 4-byte mark and 8 bytes of session id, the same id on each path.
    ASSERT_EQ(g.size(), wg.size() + 12);
    EXPECT_EQ(std::memcmp(g.data(), "DWM1", 4), 0);
    EXPECT_EQ(Bytes(g.begin() + 4, g.begin() + 12), Bytes(got[0].begin() + 4, got[0].begin() + 12));
    EXPECT_EQ(Bytes(g.begin() + 12, g.end()), wg);
  }
  auto again = open_multipath_paths(relay, ports);
  ASSERT_TRUE(again.ok());
  // Opening the same ports again draws a new id, so two path sets can be told apart.
  EXPECT_NE(again->header, p->header);

  // Readiness is reported per path, in path order.
  (void)a.sock.send_to(wg, *p->sockets[0].local_address());
  (void)c.sock.send_to(wg, *p->sockets[2].local_address());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wait_paths_readable(*p, 100), (std::vector<std::size_t>{0, 2}));
}

TEST(UdpPaths, PlainSendsBareDatagramsOnTheFirstPath) {
  Listener a;
  const auto addr = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), a.port());
  auto p = open_paths(std::span(&addr, 1), std::nullopt);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->multipath);
  const Bytes wg = {1, 2, 3};
  ASSERT_TRUE(send_on_paths(*p, wg).ok());
  EXPECT_EQ(a.recv(), wg);
  EXPECT_TRUE(wait_paths_readable(*p, 10).empty());
}

// A relay's burst of 5,000 datagrams sent back to back waits whole in the path's socket
// until tun-in reads it.
TEST(UdpPaths, APathHoldsABurstFromTheRelay) {
  if (::geteuid() != 0) GTEST_SKIP() << "buffers beyond net.core.rmem_max need root";
  Listener relay;
  const auto addr = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), relay.port());
  auto p = open_paths(std::span(&addr, 1), std::nullopt);
  ASSERT_TRUE(p.ok());
  auto local = p->sockets[0].local_address();
  ASSERT_TRUE(local);
  const auto me = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), local->port);
  const Bytes datagram(200, 0x5a);
  int sent = 0;
  // 5,000 x 200 bytes is a million bytes of payload alone, and nobody reads until the last one is
  // sent, so all of it has to fit the receive buffer.
  for (int i = 0; i < 5000; ++i) sent += relay.sock.send_to(datagram, me).ok();
  ASSERT_EQ(sent, 5000);
  int received = 0;
  Bytes buf(2048);
  while (p->sockets[0].recv(buf, 200ms)) ++received;
  EXPECT_EQ(received, 5000);
}

TEST(UdpPaths, OneLivePathIsEnoughAndAllDeadReturnsTheError) {
  Listener live;
  const auto relay = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0);
  const Bytes wg = {4, 0, 0, 0};
  struct Case {
    std::vector<std::uint16_t> ports;
    bool ok;
  };
  for (const auto& c : {Case{{closed_port(), live.port(), closed_port()}, true},
                        Case{{closed_port(), closed_port(), closed_port()}, false}}) {
    auto p = open_multipath_paths(relay, c.ports);
    ASSERT_TRUE(p.ok());
    (void)send_on_paths(*p, wg);  // provokes the port-unreachable answers
    // The refusals come back asynchronously; without this wait the next send could still succeed
    // on a dead port.
    std::this_thread::sleep_for(20ms);
    // A pending error makes the path readable, so tun-in sees and clears it.
    EXPECT_EQ(wait_paths_readable(*p, 10).size(), c.ok ? 2u : 3u);
    const auto r = send_on_paths(*p, wg);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, ECONNREFUSED);
      continue;
    }
    // A batch, too, reaches the live path whole, in order, whatever the dead ones answer.
    EXPECT_EQ(live.recv().size(), 12 + wg.size());
    // Two datagrams are waiting, one from each send above. Both are read here so that the batch
    // starts with an empty queue.
    EXPECT_EQ(live.recv().size(), 12 + wg.size());
    DatagramBatch batch;
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto room = batch.room();
      std::copy(wg.begin(), wg.end(), room.begin());
      // Numbers the datagram in its second byte. Behind the 12-byte header that is byte 13, which
      // is read below to check the order.
      room[1] = i;
      batch.push(wg.size());
    }
    send_batch_on_paths(*p, batch);
    EXPECT_TRUE(batch.empty());
    for (std::uint8_t i = 0; i < 3; ++i) {
      const auto got = live.recv();
      ASSERT_EQ(got.size(), 12 + wg.size());
      EXPECT_EQ(got[13], i);
    }
  }
  UdpPaths none;
  none.multipath = true;
  EXPECT_EQ(send_on_paths(none, wg).error().message, "no path");
}

TEST(TunnelPackets, OutboundFilter) {
  struct Case {
    Bytes packet;
    bool dropped;
    const char* why;
  };
  // A bare 28-byte packet: version 4 with a 20-byte header in byte 0 and the destination in bytes
  // 16 to 19. Nothing else is filled in.
  auto ipv4_to = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Bytes p(28, 0);
    p[0] = 0x45;
    p[16] = a, p[17] = b, p[18] = c, p[19] = d;
    return p;
  };
  Bytes v6 = ipv4_to(203, 0, 113, 9);
  v6[0] = 0x60;
  const std::vector<GameRoute> routes = {{{203, 0, 113, 0}, 24}, {{100, 64, 0, 0}, 16}, {{100, 64, 7, 0}, 24},
                                         {{198, 51, 100, 255}, 32}, {{1, 2, 0, 0}, 16}, {{1, 2, 3, 254}, 31},
                                         {{240, 0, 0, 0}, 4}};
  const std::vector<Case> cases = {
      {ipv4_to(203, 0, 113, 9), false, "a game server"},
      {ipv4_to(203, 0, 113, 255), true, "the broadcast of a /24 game route"},
      {ipv4_to(100, 64, 3, 255), false, "a host inside a /16"},
      {ipv4_to(100, 64, 255, 255), true, "the broadcast of the /16"},
      {ipv4_to(100, 64, 7, 255), true, "inside the /16, but the broadcast of the narrower /24"},
      {ipv4_to(198, 51, 100, 255), false, "a /32 host route has no broadcast"},
      {ipv4_to(1, 2, 3, 255), false, "nor has a /31"},
      {ipv4_to(10, 1, 2, 255), true, "a .255 in no game route"},
      {ipv4_to(255, 255, 255, 255), true, "the limited broadcast, though a route holds it"},
      {ipv4_to(239, 255, 255, 250), true, "multicast"},
      {ipv4_to(224, 0, 0, 1), true, "multicast"},
      {ipv4_to(240, 0, 0, 1), false, "reserved, not multicast"},
      {ipv4_to(223, 1, 1, 1), false, "below multicast"},
      {Bytes(19, 0x45), true, "short"},
      {v6, true, "not IPv4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound_filtered(c.packet, routes), c.dropped) << c.why;
}

}  // namespace
}  // namespace trelvo
