/*
 * Checks the ICMP echo that measures a tunnel's round trip, from the bytes sent to the time
 * delivered. The builder's packet is compared field by field, and the same builder, with the type
 * changed, supplies replies for the matcher. The last test follows the table of waiting pings,
 * where a reply's sequence number finds the entry and its channel carries the time back.
 */
#include "tunnel/tunnel_ping.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelvo {
namespace {

TEST(TunnelPing, PacketLayout) {
  const auto p = build_tunnel_ping(0x0A420005, 0x0A420001, tunnel_ping_id, 0x1234);
  const std::vector<std::uint8_t> addrs(p.begin() + 12, p.begin() + 20);
  EXPECT_EQ(addrs, (std::vector<std::uint8_t>{0x0A, 0x42, 0x00, 0x05, 0x0A, 0x42, 0x00, 0x01}));
  EXPECT_EQ(p[0], 0x45);
  // Total length: 20 bytes of IPv4 header, 8 of ICMP header and 32 of text.
  EXPECT_EQ(p[3], 60);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(p[20], 8);
  EXPECT_EQ(p[24], 0x44);
  EXPECT_EQ(p[25], 0x57);
  EXPECT_EQ(p[26], 0x12);
  EXPECT_EQ(p[27], 0x34);
  EXPECT_EQ(std::string(p.begin() + 28, p.end()), "trelvohq-tunnel-probe-0123456789");
  // Summing a block together with its own correct checksum gives 0.
  EXPECT_EQ(internet_checksum(std::span(p).first(20)), 0);
  EXPECT_EQ(internet_checksum(std::span(p).subspan(20)), 0);
}

std::vector<std::uint8_t> reply_of(std::uint16_t seq) {
  auto p = build_tunnel_ping(0x0A420001, 0x0A420005, tunnel_ping_id, seq);
  // Type 0 is an echo reply. The checksum is left as it was, so matching does not depend on it.
  p[20] = 0;
  return {p.begin(), p.end()};
}

TEST(TunnelPing, ReplyMatching) {
  EXPECT_EQ(tunnel_ping_reply_seq(reply_of(9)), 9);
  auto with_options = reply_of(3);
  with_options[0] = 0x46;  // 24-byte header: the ICMP part starts 4 bytes later
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 1});
  EXPECT_EQ(tunnel_ping_reply_seq(with_options), 3);

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  for (auto c : {Case{"echo request", 20, 8}, Case{"other identifier", 25, 0x58}, Case{"not icmp", 9, 17},
                 Case{"ipv6", 0, 0x65}, Case{"header longer than packet", 0, 0x4f}}) {
    auto p = reply_of(1);
    p[c.offset] = c.value;
    EXPECT_FALSE(tunnel_ping_reply_seq(p)) << c.name;
  }
  auto short_one = reply_of(1);
  // One byte less than the two headers need (20 + 8).
  short_one.resize(27);
  EXPECT_FALSE(tunnel_ping_reply_seq(short_one));
}

TEST(TunnelPing, PendingTable) {
  using namespace std::chrono;
  PendingPings pings;
  const PingInstant t0{seconds(100)};
  auto [tx1, rx1] = make_channel<double>();
  auto [tx2, rx2] = make_channel<double>();
  pings.table.emplace(1, PendingPing{t0, tx1});
  pings.table.emplace(2, PendingPing{t0 + seconds(1), tx2});

  // Age 4.9 s stays, 5 s goes.
  expire_pending_pings(pings.table, t0 + milliseconds(4900));
  EXPECT_EQ(pings.table.size(), 2u);
  expire_pending_pings(pings.table, t0 + seconds(5));
  EXPECT_EQ(pings.table.count(1), 0u);

  // Ping 2 left at 1 s and is answered at 1.025 s, hence 25 ms.
  deliver_ping_reply(pings, 2, t0 + milliseconds(1025));
  double rtt = 0;
  ASSERT_EQ(rx2.recv_timeout(milliseconds(0), rtt), RecvStatus::Ok);
  EXPECT_NEAR(rtt, 25.0, 1e-9);
  EXPECT_TRUE(pings.table.empty());
  deliver_ping_reply(pings, 2, t0 + seconds(2));  // late reply: nobody waits
  EXPECT_TRUE(pings.table.empty());
}

}  // namespace
}  // namespace trelvo
