/*
 * Builds IPv4 packets carrying UDP by hand and checks which ones parse_udp_packet accepts, and
 * which end it calls local. udp_packet makes a valid packet, head cuts it short as a capture
 * would, and the second test also spoils one header field at a time in a fresh packet.
 */
#include "platform/packet_trace.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelvo {
namespace {

// An IPv4 packet from 198.51.100.2:40000 to 203.0.113.77:27015 with `payload` bytes.
std::vector<std::uint8_t> udp_packet(std::size_t payload, std::uint8_t ihl_words = 5) {
  // The header length counts 32-bit words, so 15 words with 10 payload bytes give 60 + 8 + 10 = 78
  // bytes.
  std::vector<std::uint8_t> p(ihl_words * 4u + 8 + payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  p[9] = 17;
  const std::uint8_t src[] = {198, 51, 100, 2}, dst[] = {203, 0, 113, 77};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  std::uint8_t* u = &p[ihl_words * 4u];
  u[0] = 40000 >> 8, u[1] = 40000 & 255, u[2] = 27015 >> 8, u[3] = 27015 & 255;
  // The UDP length includes its own 8-byte header: 1200 payload bytes are written as 1208, 0x04
  // then 0xB8.
  u[4] = static_cast<std::uint8_t>((payload + 8) >> 8), u[5] = static_cast<std::uint8_t>((payload + 8) & 255);
  return p;
}

std::vector<std::uint8_t> head(std::vector<std::uint8_t> p, std::size_t n) {
  p.resize(n);
  return p;
}

TEST(PacketParse, SentAndReceivedSwapTheEnds) {
  auto p = udp_packet(64);
  auto out = parse_udp_packet(p, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->local, Ipv4::of(198, 51, 100, 2));
  EXPECT_EQ(out->local_port, 40000);
  EXPECT_EQ(out->remote, Ipv4::of(203, 0, 113, 77));
  EXPECT_EQ(out->remote_port, 27015);
  EXPECT_EQ(out->size, 64u);
  auto in = parse_udp_packet(p, false);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->local, Ipv4::of(203, 0, 113, 77));
  EXPECT_EQ(in->local_port, 27015);
  EXPECT_EQ(in->remote_port, 40000);
  EXPECT_FALSE(in->sent);
}

TEST(PacketParse, OnlyWholeUdpHeadersOfFirstFragments) {
  // The capture keeps only the first bytes of a packet, so the size comes from the UDP header.
  auto big = head(udp_packet(1200), 60);
  // Fifteen words make a 60-byte IP header, so the cut at 64 below leaves 4 of the UDP header's 8
  // bytes.
  auto with_options = udp_packet(10, 15);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool ok;
  } cases[] = {
      {"captured head of a large datagram", big, true},
      {"longest header with options", with_options, true},
      {"empty", {}, false},
      {"IP header only", head(udp_packet(0), 20), false},
      {"UDP header cut", head(udp_packet(0), 27), false},
      {"options cut", head(with_options, 64), false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_udp_packet(c.packet, true).has_value(), c.ok) << c.what;

  auto mutate = [](auto f) {
    auto p = udp_packet(16);
    f(p);
    return parse_udp_packet(p, true).has_value();
  };
  EXPECT_FALSE(mutate([](auto& p) { p[9] = 6; })) << "TCP";
  EXPECT_FALSE(mutate([](auto& p) { p[0] = 0x65; })) << "version 6";
  EXPECT_FALSE(mutate([](auto& p) { p[0] = 0x44; })) << "header length below 20";
  // Bytes 6 and 7 share the flags and the fragment offset. A nonzero offset means the data does
  // not begin with a UDP header, while 0x20 in byte 6 sets a flag and leaves the offset zero.
  EXPECT_FALSE(mutate([](auto& p) { p[7] = 1; })) << "later fragment";
  EXPECT_TRUE(mutate([](auto& p) { p[6] = 0x20; })) << "first fragment (more fragments)";
  EXPECT_FALSE(mutate([](auto& p) { p[24] = 0, p[25] = 7; })) << "UDP length below its header";
  EXPECT_EQ(parse_udp_packet(big, true)->size, 1200u);
}

}  // namespace
}  // namespace trelvo
