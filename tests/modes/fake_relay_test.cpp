// The fake relay: its echo replies byte by byte, and a real WireGuard exchange with it on
// loopback.
#include <gtest/gtest.h>

#include "core/wg_conf.h"
#include "modes/fake_relay.h"
#include "support/threads.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::uint16_t checksum(const Bytes& b, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) sum += (std::uint32_t(b[i]) << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet 10.77.0.2 -> dst with `options` bytes of IP options and an ICMP message.
Bytes ipv4_icmp(std::uint8_t type, std::size_t payload, std::size_t options = 0, std::uint8_t protocol = 1) {
  const std::size_t h = 20 + options, total = h + 8 + payload;
  Bytes p(total, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
  p[1] = 0x10;
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[4] = 0x12, p[5] = 0x34, p[6] = 0x40, p[8] = 3, p[9] = protocol;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  p[16] = 203, p[17] = 0, p[18] = 113, p[19] = 9;
  for (std::size_t i = 20; i < h; ++i) p[i] = 0x01;  // no-operation options
  p[h] = type, p[h + 4] = 0xbe, p[h + 5] = 0xef, p[h + 7] = 5;
  for (std::size_t i = 0; i < payload; ++i) p[h + 8 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  return p;
}

void expect_reply_of(const Bytes& request, const Bytes& reply, std::size_t h) {
  const std::size_t total = (std::size_t(request[2]) << 8) | request[3];
  ASSERT_EQ(reply.size(), total);
  EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + 16, request.begin() + 16));
  EXPECT_TRUE(std::equal(reply.begin() + 16, reply.begin() + 20, request.begin() + 12));
  EXPECT_EQ(reply[8], 64);
  EXPECT_EQ(reply[h], 0);
  EXPECT_EQ(checksum(reply, 0, h), 0) << "header checksum";
  EXPECT_EQ(checksum(reply, h, total), 0) << "ICMP checksum";
  for (std::size_t i = 0; i < total; ++i) {
    const bool changed = i == 8 || i == 10 || i == 11 || (i >= 12 && i < 20) || i == h || i == h + 2 || i == h + 3;
    if (!changed) {
      EXPECT_EQ(reply[i], request[i]) << "byte " << i;
    }
  }
}

TEST(EchoReply, AnswersEchoRequestsOnly) {
  for (std::size_t options : {0u, 4u, 40u}) {
    for (std::size_t payload : {0u, 5u, 56u}) {
      Bytes req = ipv4_icmp(8, payload, options);
      auto reply = make_echo_reply(req);
      ASSERT_TRUE(reply) << options << " " << payload;
      expect_reply_of(req, *reply, 20 + options);
      // WireGuard pads what it carries to 16 bytes: the reply ends at the total length.
      Bytes padded = req;
      padded.resize((req.size() + 15) / 16 * 16 + 16, 0);
      auto from_padded = make_echo_reply(padded);
      ASSERT_TRUE(from_padded);
      expect_reply_of(req, *from_padded, 20 + options);
    }
  }
  Bytes short_packet = ipv4_icmp(8, 0);
  short_packet.pop_back();
  short_packet[3] = 27;
  Bytes v6 = ipv4_icmp(8, 4);
  v6[0] = 0x65;
  Bytes options_past_end = ipv4_icmp(8, 0, 4);  // 32 bytes: the ICMP part would start at 24
  options_past_end[0] = 0x48 | 0x02;           // h = 40, beyond the packet
  for (const Bytes& no : {ipv4_icmp(0, 4), ipv4_icmp(3, 4), ipv4_icmp(8, 4, 0, 17), short_packet, v6, options_past_end})
    EXPECT_FALSE(make_echo_reply(no));
}

// A WireGuard client of the relay on loopback.
struct Client {
  UdpSocket sock;
  std::unique_ptr<WgState> wg;
  SocketAddress relay;
  Bytes buf = Bytes(65600), out = Bytes(65600);
  const std::array<std::uint8_t, 4> loopback = {127, 0, 0, 1};

  // Sends what the session yields; the first IPv4 packet that comes back, or none.
  std::optional<Bytes> exchange(WgResult r, std::chrono::milliseconds wait) {
    if (r.op == WgOp::ToNetwork) (void)sock.send_to(r.data, relay);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      SocketAddress from;
      auto n = sock.recv_from(buf, from, 100ms);
      if (!n) continue;
      WgResult d = wg->decapsulate(loopback, std::span(buf).first(*n), out);
      while (d.op == WgOp::ToNetwork) {
        (void)sock.send_to(d.data, relay);
        d = wg->decapsulate(loopback, {}, out);
      }
      if (d.op == WgOp::ToTunnelV4) return Bytes(d.data.begin(), d.data.end());
    }
    return std::nullopt;
  }
};

TEST(FakeRelay, AnswersPingsThroughTheTunnelAndIsJoinedWhenDropped) {
  const std::size_t threads_before = test::thread_count();
  auto relay = start_fake_relay();
  ASSERT_TRUE(relay) << relay.error().message;
  auto conf = parse_wg_conf((*relay)->conf);
  ASSERT_TRUE(conf) << conf.error().message;
  EXPECT_EQ(conf->endpoint, fmt::format("127.0.0.1:{}", (*relay)->port));
  EXPECT_EQ(conf->mtu, 1380);
  EXPECT_FALSE(conf->preshared_key);

  Client c;
  c.sock = *UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
  c.relay = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), (*relay)->port);
  WgConfig cfg;
  cfg.private_key = conf->private_key;
  cfg.peer_public = conf->public_key;
  cfg.local_index = 1;
  c.wg = std::move(*WgState::create(cfg));

  // The ping is queued until the handshake is done, then goes out.
  const Bytes request = ipv4_icmp(8, 32);
  auto reply = c.exchange(c.wg->encapsulate(request, c.out), 5s);
  ASSERT_TRUE(reply) << "no echo reply through the tunnel";
  expect_reply_of(request, *reply, 20);
  EXPECT_EQ((*relay)->replies->load(), 1u);

  // A datagram that is no echo request is swallowed and not counted.
  EXPECT_FALSE(c.exchange(c.wg->encapsulate(ipv4_icmp(8, 8, 0, 17), c.out), 500ms));
  EXPECT_EQ((*relay)->replies->load(), 1u);

  relay->reset();
  EXPECT_EQ(test::thread_count_reaching(threads_before), threads_before);
}

}  // namespace
}  // namespace trelvo
