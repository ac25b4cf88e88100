/*
 * Checks how IPv4 addresses are parsed and printed, how a prefix length yields a network's bounds,
 * and the exact text of socket addresses and system errors.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/net.h"

namespace trelvo {
namespace {

TEST(Ipv4, ParseAndText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // An empty `{}` marks text that parse has to reject, such as a leading zero, a stray space or
  // 256.
  const std::vector<Case> cases = {
      {"1.2.3.4", 0x01020304}, {"0.0.0.0", 0},          {"255.255.255.255", 0xffffffff},
      {"01.2.3.4", {}},        {"1.2.3", {}},           {"1.2.3.4.5", {}},
      {"256.1.1.1", {}},       {" 1.2.3.4", {}},        {"1.2.3.4 ", {}},
      {"", {}},                {"1..2.3", {}},          {"1.2.3.-4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Ipv4::parse(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(got->value, *c.value);
      // Accepted text has to come back unchanged.
      EXPECT_EQ(got->text(), c.text);
    }
  }
}

TEST(Ipv4Net, TextKeepsTheAddressWhileTheNetworkIsMasked) {
  Ipv4Net n{Ipv4::of(203, 0, 113, 9), 24};
  EXPECT_EQ(n.text(), "203.0.113.9/24");
  EXPECT_EQ(n.network(), Ipv4::of(203, 0, 113, 0));
  EXPECT_EQ(n.last(), Ipv4::of(203, 0, 113, 255));
  Ipv4Net all{Ipv4::of(1, 2, 3, 4), 0};
  EXPECT_EQ(all.network(), Ipv4{});
  EXPECT_TRUE(all.contains(Ipv4::of(255, 255, 255, 255)));
}

TEST(SocketAddress, Text) {
  EXPECT_EQ(SocketAddress::from_v4(Ipv4::of(10, 77, 1, 2), 51820).text(), "10.77.1.2:51820");
  // The bytes not listed are zero, which the text shortens to "::".
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EXPECT_EQ(SocketAddress::from_v6(v6, 443).text(), "[2001:db8::1]:443");
  EXPECT_EQ(sys_error_text("adding route 1.2.3.0/24", 17), "adding route 1.2.3.0/24 failed (system error 17)");
}

}  // namespace
}  // namespace trelvo
