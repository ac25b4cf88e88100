// Garbage and forged datagrams, by the hundred thousand: every one is refused with an
// error, nothing crashes, and neither the replay window, nor a pending handshake, nor a
// session moves.
#include <gtest/gtest.h>

#include <random>

#include "wg_test_util.h"

namespace trelvo::test {
namespace {

constexpr std::uint32_t kA = 0x0a420002, kB = 0x0a420001;

// A copy of a valid datagram with something changed that its authentication covers.
Bytes mutate(const Bytes& valid, std::mt19937_64& rng) {
  Bytes d = valid;
  const bool handshake = d[0] == 1 || d[0] == 2;
  // mac2 is only checked under load, so a handshake message must change before it.
  const std::size_t covered = handshake ? d.size() - 16 : d.size();
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      for (int n = 1 + rng() % 4, i = 0; i < n; ++i) d[rng() % covered] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      break;
    case 1:  // cut short
      d.resize(rng() % d.size() + (d.size() > 1 ? 1 : 0));
      if (d.size() == valid.size()) d.pop_back();
      break;
    case 2:  // grow
      for (int n = 1 + rng() % 40, i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case 3:  // another counter for data, another index for the rest
      if (d[0] == 4) {
        for (int i = 8; i < 16; ++i) d[i] = static_cast<std::uint8_t>(rng());
      } else {
        d[4] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      break;
    default:  // random bytes behind a valid type
      for (std::size_t i = 4; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(rng());
      break;
  }
  if (d.empty()) d.push_back(static_cast<std::uint8_t>(rng()));
  if (d == valid) d[covered - 1] ^= 0x80;  // two flips of one byte may cancel out
  return d;
}

Bytes noise(std::mt19937_64& rng) {
  Bytes d(1 + rng() % 200);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  if (rng() % 2) d[0] = static_cast<std::uint8_t>(1 + rng() % 4);
  if (d.size() >= 4 && rng() % 2) d[1] = d[2] = d[3] = 0;
  return d;
}

TEST(WgFuzz, ForgedDatagramsAreRefusedAndChangeNothing) {
  Pair p;
  p.handshake(*p.a, *p.b);
  const Bytes old_init = copy(p.a->format_handshake_initiation(p.buf, true));
  // A's next initiation stays pending; its genuine response and cookie reply are held back.
  p.advance(std::chrono::milliseconds(50));
  const Bytes pending_init = copy(p.a->format_handshake_initiation(p.buf, true));
  auto loaded = p.make(p.b_keys.priv, p.a_keys.pub, std::nullopt, 0x000b03, std::nullopt,
                       std::make_shared<WgRateLimiter>(0, p.clock));
  const Bytes cookie = copy(p.to(*loaded, pending_init));
  const Bytes held_resp = copy(p.to(*p.b, pending_init));
  ASSERT_EQ(held_resp.size(), kWgResponseSize);
  ASSERT_EQ(cookie.size(), kWgCookieReplySize);
  const Bytes to_b = copy(p.a->encapsulate(ipv4_packet(kA, kB, 100), p.buf));
  const Bytes to_a = copy(p.b->encapsulate(ipv4_packet(kB, kA, 100), p.buf));
  const Bytes keepalive = copy(p.b->encapsulate({}, p.buf));
  ASSERT_EQ(keepalive.size(), kWgKeepaliveSize);

  const auto before_a = p.a->stats(), before_b = p.b->stats();
  const std::vector<Bytes> for_a{held_resp, cookie, to_a, old_init};
  const std::vector<Bytes> for_b{old_init, pending_init, to_b, held_resp};
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (int i = 0; i < 1'000'000; ++i) {
    const bool at_a = i % 2;
    const auto& corpus = at_a ? for_a : for_b;
    const Bytes d = rng() % 8 ? mutate(corpus[rng() % corpus.size()], rng) : noise(rng);
    const WgResult r = p.to(at_a ? *p.a : *p.b, d);
    ASSERT_EQ(r.op, WgOp::Error) << "datagram of " << d.size() << " bytes, type " << int(d[0]);
  }
  EXPECT_EQ(p.a->stats().rx_bytes, before_a.rx_bytes);
  EXPECT_EQ(p.b->stats().rx_bytes, before_b.rx_bytes);
  EXPECT_EQ(p.a->stats().tx_bytes, before_a.tx_bytes);
  EXPECT_EQ(p.b->stats().tx_bytes, before_b.tx_bytes) << "no reply of any kind went out";

  EXPECT_EQ(p.to(*p.b, to_b).op, WgOp::ToTunnelV4) << "the replay window did not move";
  EXPECT_EQ(p.to(*p.a, to_a).op, WgOp::ToTunnelV4);
  EXPECT_EQ(p.to(*p.a, keepalive).op, WgOp::Done);
  EXPECT_EQ(p.to(*p.a, held_resp).op, WgOp::ToNetwork) << "the pending handshake survived";
}

}  // namespace
}  // namespace trelvo::test
