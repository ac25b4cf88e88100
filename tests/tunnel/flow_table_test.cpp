// Source rewriting and the flow table: every rewritten packet is compared with the same
// packet built from scratch with the new address and freshly computed checksums.
#include "tunnel/flow_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "tunnel/tunnel_ping.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr Ipv4 tunnel_ip = Ipv4::of(10, 66, 0, 2);
constexpr Ipv4 lan_ip = Ipv4::of(192, 168, 1, 20);
constexpr Ipv4 server = Ipv4::of(203, 0, 113, 9);
constexpr std::uint8_t udp = 17, tcp = 6, icmp = 1;

// Addresses and ports are given as the local side sees them, and build() swaps them when reply is
// set, so one spec describes both directions of a flow.
struct PacketSpec {
  std::uint8_t proto = udp;
  Ipv4 src = lan_ip, dst = server;
  std::uint16_t local_port = 40000, remote_port = 7;  // ICMP: the echo identifier, and nothing
  std::size_t payload = 40;
  std::uint8_t option_words = 0;
  bool udp_checksum = true;
  // Written as it is into the flags and offset field, which counts in units of 8 bytes: 185 means
  // 1480 bytes into the datagram.
  std::uint16_t fragment_offset = 0;
  std::uint8_t icmp_type = 8;
  std::uint16_t fill = 0x5a5a;  // the first payload word
  bool reply = false;           // from dst to src: the ports swap
};

void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = std::uint8_t(v >> 8);
  p[at + 1] = std::uint8_t(v);
}

void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  put16(p, at, std::uint16_t(v >> 16));
  put16(p, at + 2, std::uint16_t(v));
}

// Computes every checksum from nothing: the IPv4 header's and, on a first fragment, the
// transport's over its pseudo header.
Bytes build(const PacketSpec& s) {
  // Three option words give 20 + 12 = 32 bytes, and a first byte of 0x40 | 8 = 0x48.
  const std::size_t ihl = 20 + 4 * s.option_words;
  const std::size_t l4 = s.proto == tcp ? 20 : 8;
  Bytes p(ihl + l4 + s.payload, 0x33);
  p[0] = std::uint8_t(0x40 | ihl / 4);
  p[1] = 0;
  put16(p, 2, std::uint16_t(p.size()));
  put16(p, 4, 0x1234);
  put16(p, 6, s.fragment_offset);
  p[8] = 64;
  p[9] = s.proto;
  put16(p, 10, 0);
  put32(p, 12, s.reply ? s.dst.value : s.src.value);
  put32(p, 16, s.reply ? s.src.value : s.dst.value);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // no-operation options
  // Comes after the addresses and options are in place, since the sum covers them, and with the
  // checksum field itself still 0.
  put16(p, 10, internet_checksum(std::span(p).first(ihl)));
  // A later fragment has no transport header, so its bytes stay plain filler.
  if (s.fragment_offset) return p;
  const std::uint16_t from = s.reply ? s.remote_port : s.local_port, to = s.reply ? s.local_port : s.remote_port;
  std::fill(p.begin() + ihl, p.begin() + ihl + l4, 0);
  if (s.payload >= 2) put16(p, ihl + l4, s.fill);
  if (s.proto == icmp) {
    p[ihl] = s.icmp_type;
    put16(p, ihl + 4, s.local_port);
    // ICMP has no pseudo header, so a new source address leaves this checksum as it was.
    put16(p, ihl + 2, internet_checksum(std::span(p).subspan(ihl)));
    return p;
  }
  put16(p, ihl, from);
  put16(p, ihl + 2, to);
  if (s.proto == udp) put16(p, ihl + 4, std::uint16_t(l4 + s.payload));
  if (s.proto == tcp) p[ihl + 12] = 0x50;
  const std::size_t length = l4 + s.payload;
  // The pseudo header is both addresses, a zero byte, the protocol and the length. For the default
  // 40-byte UDP payload, length is 48 and the buffer 60 bytes.
  Bytes pseudo(12 + length);
  std::copy(p.begin() + 12, p.begin() + 20, pseudo.begin());
  pseudo[9] = s.proto;
  put16(pseudo, 10, std::uint16_t(length));
  std::copy(p.begin() + std::ptrdiff_t(ihl), p.end(), pseudo.begin() + 12);
  if (s.proto == udp && !s.udp_checksum) return p;
  std::uint16_t c = internet_checksum(pseudo);
  // In UDP over IPv4 a checksum field of 0 means that none was computed, so a computed 0 is sent
  // as 0xffff. TCP has no such rule.
  if (s.proto == udp && c == 0) c = 0xffff;
  put16(p, ihl + (s.proto == tcp ? 16 : 6), c);
  return p;
}

// A UDP packet whose checksum, computed for the tunnel's address, comes out as 0 (sent
// as all ones: a sum of data that is not all zeros never gives all ones itself).
PacketSpec zero_checksum_after_rewrite() {
  PacketSpec s{.src = tunnel_ip};
  // Changing one 16-bit word moves the checksum through its whole range, so some fill gives the
  // wanted value. Bytes 26 and 27 are the UDP checksum: 20 bytes of IPv4 header plus 6. The source
  // then goes back to lan_ip, so that the rewrite itself has to produce the all-ones value.
  for (std::uint32_t fill = 0; fill <= 0xffff; ++fill) {
    s.fill = std::uint16_t(fill);
    const Bytes p = build(s);
    if (p[26] == 0xff && p[27] == 0xff) break;
  }
  s.src = lan_ip;
  return s;
}

// The tests pass times in as offsets from t0, so hours of idling need no waiting.
const auto t0 = FlowTable::Clock::time_point{} + 1h;

TEST(FlowTable, RewrittenPacketsEqualOnesBuiltForTheTunnelAddress) {
  struct Case {
    const char* name;
    PacketSpec spec;
    bool remembered;  // a reply finds its way back
  };
  const Case cases[] = {
      {"UDP", {}, true},
      {"UDP without a checksum keeps 0", {.udp_checksum = false}, true},
      {"UDP whose new checksum is 0 goes out as all ones", zero_checksum_after_rewrite(), true},
      {"UDP, odd payload, header options", {.payload = 33, .option_words = 3}, true},
      {"TCP", {.proto = tcp, .local_port = 50000, .remote_port = 443, .payload = 100}, true},
      {"ICMP echo", {.proto = icmp, .local_port = 0x4242, .remote_port = 0, .payload = 32}, true},
      {"a later fragment: only the IPv4 header changes", {.payload = 64, .fragment_offset = 185}, false},
      {"an empty UDP datagram", {.payload = 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowTable table;
    Bytes p = build(c.spec);
    ASSERT_TRUE(table.rewrite_outbound(p, tunnel_ip, t0));
    PacketSpec want = c.spec;
    want.src = tunnel_ip;
    // Comparing whole packets catches a wrong checksum as well as a byte changed by mistake.
    EXPECT_EQ(p, build(want));
    EXPECT_EQ(table.live(t0), c.remembered ? 1u : 0u);

    PacketSpec reply = want;
    reply.reply = true;
    if (reply.proto == icmp) reply.icmp_type = 0;
    Bytes r = build(reply);
    EXPECT_EQ(table.restore_inbound(r, tunnel_ip, t0 + 1s), c.remembered);
    if (!c.remembered) continue;
    // In a reply, src is where the packet goes, so this expects the original LAN address back as
    // the destination.
    reply.src = c.spec.src;
    EXPECT_EQ(r, build(reply));
  }
}

TEST(FlowTable, PacketsLeftAsTheyAre) {
  FlowTable table;
  Bytes own = build({.src = tunnel_ip});
  const Bytes own_copy = own;
  EXPECT_FALSE(table.rewrite_outbound(own, tunnel_ip, t0));
  EXPECT_EQ(own, own_copy);
  EXPECT_FALSE(table.has_flows());
  // In turn: one byte short of the smallest IPv4 header, version 6, and a header length of 60
  // bytes in a 40-byte buffer.
  for (Bytes bad : {Bytes(19, 0x45), Bytes(40, 0x60), Bytes(40, 0x4f)}) {
    const Bytes copy = bad;
    EXPECT_FALSE(table.rewrite_outbound(bad, tunnel_ip, t0));
    EXPECT_EQ(bad, copy);
  }
  // A header cut short after the ports: the addresses change, nothing is read past the end.
  Bytes cut = build({});
  // 24 bytes hold the IPv4 header and the two ports; the UDP checksum at byte 26 is gone.
  cut.resize(24);
  EXPECT_TRUE(table.rewrite_outbound(cut, tunnel_ip, t0));

  Bytes sent = build({});
  ASSERT_TRUE(table.rewrite_outbound(sent, tunnel_ip, t0));
  struct Reply {
    const char* name;
    PacketSpec spec;
  };
  for (const auto& r : {Reply{"another local port", {.local_port = 40001, .reply = true}},
                        Reply{"another remote port", {.remote_port = 8, .reply = true}},
                        Reply{"another protocol", {.proto = tcp, .reply = true}},
                        Reply{"to another address", {.src = Ipv4::of(10, 66, 0, 3), .reply = true}}}) {
    PacketSpec s = r.spec;
    if (s.src == lan_ip) s.src = tunnel_ip;
    Bytes p = build(s);
    const Bytes copy = p;
    EXPECT_FALSE(table.restore_inbound(p, tunnel_ip, t0)) << r.name;
    EXPECT_EQ(p, copy) << r.name;
  }
}

TEST(FlowTable, IdleFlowsExpireAndTheTableStaysBounded) {
  FlowTable table;
  Bytes u = build({}), t = build({.proto = tcp, .remote_port = 443});
  ASSERT_TRUE(table.rewrite_outbound(u, tunnel_ip, t0));
  ASSERT_TRUE(table.rewrite_outbound(t, tunnel_ip, t0));
  // A restored reply also refreshes its flow, so the order and times of these calls matter.
  auto reply_restored = [&](PacketSpec s, FlowTable::Clock::time_point at) {
    s.src = tunnel_ip;
    s.reply = true;
    Bytes p = build(s);
    return table.restore_inbound(p, tunnel_ip, at);
  };
  // A reply keeps a flow alive as its own packets do.
  EXPECT_TRUE(reply_restored({}, t0 + 150s));
  // 300s is more than 3 minutes after the packet sent at t0 but 150s after the previous reply, so
  // this passes only if that reply renewed the flow.
  EXPECT_TRUE(reply_restored({}, t0 + 300s));
  EXPECT_FALSE(reply_restored({}, t0 + 300s + 181s)) << "a datagram flow idle for over 3 minutes";
  EXPECT_TRUE(reply_restored({.proto = tcp, .remote_port = 443}, t0 + 1h)) << "a stream lasts longer";
  EXPECT_EQ(table.live(t0 + 1h), 1u);

  FlowTable small(4);
  // The 1000 flows arrive within one second, too recent to have idled out at t0 + 2s, so the bound
  // below has to come from replacing entries. Port 1000 is the last one seen.
  for (std::uint16_t port = 1; port <= 1000; ++port) {
    Bytes p = build({.local_port = port});
    small.rewrite_outbound(p, tunnel_ip, t0 + std::chrono::milliseconds(port));
  }
  EXPECT_LE(small.live(t0 + 2s), 4 * FlowTable::ways);
  Bytes newest = build({.src = tunnel_ip, .local_port = 1000, .reply = true});
  EXPECT_TRUE(small.restore_inbound(newest, tunnel_ip, t0 + 2s)) << "the flow seen last is kept";
}

}  // namespace
}  // namespace trelvo
