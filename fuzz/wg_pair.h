#pragma once
// Two protocol states that know each other, on one manual clock, with a handshake
// done: the fuzzers then reach past the handshake into live sessions.
#include <memory>
#include <vector>

#include "core/clock.h"
#include "fuzz_input.h"
#include "wg/wg.h"

namespace trelvo::fuzz {

inline WgKey fixed_key(std::uint8_t seed) {
  WgKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return k;
}

struct WgPair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<WgState> client, relay;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65600);
  static constexpr std::uint8_t ip[4] = {127, 0, 0, 1};

  WgPair() {
    client = make(fixed_key(1), wg_public_key(fixed_key(2)), 0x000a01);
    relay = make(fixed_key(2), wg_public_key(fixed_key(1)), 0x000b02);
    handshake();
  }

  std::unique_ptr<WgState> make(const WgKey& priv, const WgKey& peer, std::uint32_t index) {
    WgConfig c;
    c.private_key = priv;
    c.peer_public = peer;
    c.local_index = index;
    c.clock = clock;
    auto s = WgState::create(c);
    require(s.ok());
    return std::move(s).value();
  }

  static std::vector<std::uint8_t> copy(const WgResult& r) { return {r.data.begin(), r.data.end()}; }

  // Initiation from the client, the relay's response, the client's confirming keepalive;
  // true when all three went as they should.
  bool handshake() {
    auto init = copy(client->format_handshake_initiation(buf, true));
    auto resp = copy(relay->decapsulate(ip, init, buf));
    auto confirm = copy(client->decapsulate(ip, resp, buf));
    (void)relay->decapsulate(ip, confirm, buf);
    // Packets queued while there was no session go out now, oldest first.
    for (WgState* s : {client.get(), relay.get()})
      for (int i = 0; i < 1024 && s->decapsulate(ip, {}, buf).op == WgOp::ToNetwork; ++i) {
      }
    return init.size() == kWgInitiationSize && resp.size() == kWgResponseSize && confirm.size() == kWgKeepaliveSize;
  }
};

// An IPv4 packet of the given payload from the relay's side of the tunnel.
inline std::vector<std::uint8_t> ipv4_packet(std::span<const std::uint8_t> payload, std::uint32_t src) {
  std::vector<std::uint8_t> p(20 + payload.size());
  const std::size_t n = p.size();
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
  p[16] = 10, p[17] = 66, p[18] = 0, p[19] = 2;
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

}  // namespace trelvo::fuzz
