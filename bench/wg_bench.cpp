// The engine's per-packet cost (encapsulate on one side, decapsulate on the other) beside
// libsodium's raw ChaCha20-Poly1305 seal + open of the same size, and a full handshake.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "wg/wg.h"

namespace trelvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The source address handed to decapsulate; both sides give the same one, as no socket is
// involved.
const std::uint8_t kSender[4] = {127, 0, 0, 1};

// Two engines in one process that pass messages through memory, so the figures hold no network
// cost. They share a clock that moves when the benchmark advances it.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<WgState> a, b;
  Bytes buf = Bytes(65600), out = Bytes(65600);

  // Each side gets its own private key and the other's public key; swapping the two would make the
  // handshake fail. The local indexes differ so that the sides can be told apart.
  Pair() {
    const WgKey ka = wg_generate_private_key(), kb = wg_generate_private_key();
    a = make(ka, wg_public_key(kb), 1);
    b = make(kb, wg_public_key(ka), 2);
  }
  std::unique_ptr<WgState> make(const WgKey& priv, const WgKey& peer, std::uint32_t index) {
    WgConfig c;
    c.private_key = priv;
    c.peer_public = peer;
    c.local_index = index;
    c.clock = clock;
    return std::move(WgState::create(c)).value();
  }
  // Initiation, response, confirming keepalive; true when both sides have the session.
  bool handshake() {
    const WgResult init = a->format_handshake_initiation(buf, true);
    // The buffers alternate at each step, so the message being read is not in the buffer being
    // written.
    const WgResult resp = b->decapsulate(kSender, init.data, out);
    const WgResult confirm = a->decapsulate(kSender, resp.data, buf);
    return b->decapsulate(kSender, confirm.data, out).op == WgOp::Done;
  }
};

// 0x45 is IPv4 with a 20-byte header, and bytes 2 and 3 hold the total length, high byte first:
// 1420 is 0x05, 0x8C. WireGuard pads what it seals, and the receiver uses this length to cut the
// padding off. n must be at least 4.
Bytes ipv4(std::size_t n) {
  Bytes p(n, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

void engine_round_trip(benchmark::State& state) {
  Pair p;
  // Done before the timing, as data needs a session. The clock then stands still, so the one
  // session serves the whole loop without ageing.
  if (!p.handshake()) return state.SkipWithError("no handshake");
  const Bytes packet = ipv4(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const WgResult sealed = p.a->encapsulate(packet, p.buf);
    const WgResult opened = p.b->decapsulate(kSender, sealed.data, p.out);
    benchmark::DoNotOptimize(opened.data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void raw_aead_round_trip(benchmark::State& state) {
  // Only a negative result is a failure; libsodium returns 1 when it is already initialised.
  if (sodium_init() < 0) return state.SkipWithError("no libsodium");
  std::uint8_t key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes plain = ipv4(n);
  // The sealed form is 16 bytes longer than the plain one, for the authentication tag.
  Bytes cipher(n + 16), back(n);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Four zero bytes and an 8-byte counter, the nonce layout WireGuard uses. Counting up matters
    // because a nonce must not repeat under one key.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    unsigned long long clen = 0, mlen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &clen, plain.data(), n, nullptr, 0,
                                              nullptr, nonce, key);
    const int ok = crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &mlen, nullptr, cipher.data(),
                                                             clen, nullptr, 0, nonce, key);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void full_handshake(benchmark::State& state) {
  // The pair is made once, so key generation stays out of the figure and each pass is a new
  // handshake between the same two peers.
  Pair p;
  for (auto _ : state) {
    p.clock->advance(std::chrono::seconds(1));  // past the responder's 20 ms rule
    if (!p.handshake()) return state.SkipWithError("handshake failed");
  }
}

BENCHMARK(engine_round_trip)->Arg(128)->Arg(1420);
BENCHMARK(raw_aead_round_trip)->Arg(128)->Arg(1420);
BENCHMARK(full_handshake);

}  // namespace
}  // namespace trelvo
