#pragma once
// Shared pieces of the wg tests: key pairs, IP packets, and a pair of states on one clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "wg/wg.h"

namespace trelvo::test {

using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
  WgKey priv = wg_generate_private_key();
  WgKey pub = wg_public_key(priv);
};

// An IPv4 packet of total length n (at least 20) from src to dst, payload filled with fill.
inline Bytes ipv4_packet(std::uint32_t src, std::uint32_t dst, std::size_t n, std::uint8_t fill = 0xab) {
  Bytes p(n, fill);
  std::fill(p.begin(), p.begin() + 20, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}

inline Bytes copy(const WgResult& r) { return Bytes(r.data.begin(), r.data.end()); }

inline const std::uint8_t kLoopback[4] = {127, 0, 0, 1};

// Two states that know each other, sharing a manual clock.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  KeyPair a_keys, b_keys;
  std::unique_ptr<WgState> a, b;
  Bytes buf = Bytes(65600);

  explicit Pair(std::optional<WgKey> psk = std::nullopt, std::optional<std::uint16_t> a_keepalive = std::nullopt) {
    a = make(a_keys.priv, b_keys.pub, psk, 0x000a01, a_keepalive, nullptr);
    b = make(b_keys.priv, a_keys.pub, psk, 0x000b02, std::nullopt, nullptr);
  }

  std::unique_ptr<WgState> make(const WgKey& priv, const WgKey& peer, std::optional<WgKey> psk,
                                std::uint32_t index, std::optional<std::uint16_t> keepalive,
                                std::shared_ptr<WgRateLimiter> limiter) {
    WgConfig c;
    c.private_key = priv;
    c.peer_public = peer;
    c.preshared_key = psk;
    c.persistent_keepalive = keepalive;
    c.local_index = index;
    c.rate_limiter = std::move(limiter);
    c.clock = clock;
    auto s = WgState::create(c);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return std::move(s).value();
  }

  WgResult to(WgState& s, const Bytes& datagram) { return s.decapsulate(kLoopback, datagram, buf); }

  // A full handshake started by `from`, confirmed by its keepalive.
  void handshake(WgState& from, WgState& with) {
    const Bytes init = copy(from.format_handshake_initiation(buf, true));
    ASSERT_EQ(init.size(), kWgInitiationSize);
    const Bytes resp = copy(to(with, init));
    ASSERT_EQ(resp.size(), kWgResponseSize);
    const WgResult confirm = to(from, resp);
    ASSERT_EQ(confirm.op, WgOp::ToNetwork);
    const Bytes keepalive = copy(confirm);
    ASSERT_EQ(keepalive.size(), kWgKeepaliveSize);
    ASSERT_EQ(to(with, keepalive).op, WgOp::Done);
  }

  void advance(std::chrono::nanoseconds d) { clock->advance(d); }
};

}  // namespace trelvo::test
