/*
 * Holds the protocol limits, one session's keys and the whole state of a tunnel. A handshake lives
 * in pending until its response arrives, then becomes a Keypair in one of three slots; the message
 * handlers and the timers both read and move these fields. Nothing here locks, so calls on one
 * state must not overlap.
 */
#pragma once
// The inside of a WgState, shared by wg.cpp (messages) and timers.cpp.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "wg/noise.h"
#include "wg/replay.h"
#include "wg/wg.h"

namespace trelvo {

using namespace std::chrono_literals;
using WgTime = Clock::time_point;

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// Stops 8192 short of the largest counter, so the nonce cannot wrap round and repeat under the
// same key.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
inline constexpr std::size_t kMaxQueued = 128;

struct Keypair {
  wg_noise::SessionKeys keys;
  // local is the index the peer puts in packets to us; remote is the one we put in packets to it.
  std::uint32_t local = 0, remote = 0;
  WgTime created{};
  bool initiator = false;
  // Doubles as the nonce, so it must never go back while the key lives.
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  ~Keypair() { keys.wipe(); }
};

struct WgState::Impl {
  wg_noise::Identity id;
  std::optional<std::uint16_t> keepalive;
  std::uint32_t local_index = 0;
  std::uint8_t next_slot = 0;
  std::shared_ptr<WgRateLimiter> limiter;
  std::shared_ptr<const Clock> clock;

  // Our initiation in flight.
  std::optional<wg_noise::Initiation> pending;
  // attempt_start stays put across retries and bounds the whole attempt; last_init_sent moves with
  // every try.
  WgTime attempt_start{}, last_init_sent{};
  std::chrono::milliseconds retry_jitter{0};
  std::optional<wg_noise::Mac16> cookie;  // from the peer's cookie reply
  WgTime cookie_time{};

  // The peer's initiations.
  std::optional<wg_noise::Tai64n> last_timestamp;
  std::optional<WgTime> last_consumed;

  // current is the only slot we send with. next holds a session we answered until the initiator's
  // first data arrives; previous still decrypts packets that were under way when current was
  // replaced.
  std::unique_ptr<Keypair> previous, current, next;

  std::optional<WgTime> last_handshake;
  std::optional<WgTime> last_sent;        // any datagram we handed out
  std::optional<WgTime> data_received;    // last non-keepalive packet from the peer
  std::optional<WgTime> awaiting_reply;   // data sent, nothing authenticated back since
  bool want_rekey = false;

  std::deque<std::vector<std::uint8_t>> queue;
  std::uint64_t tx_bytes = 0, rx_bytes = 0;
  std::optional<std::uint32_t> rtt_ms;

  ~Impl();
  WgTime now() const { return clock->now(); }
  // The upper 24 bits name this state and the low 8 the handshake: local_index 5 with slot 3 gives
  // 1283. The slot wraps after 255, so an index comes round again after 256 handshakes.
  std::uint32_t new_index() { return local_index << 8 | next_slot++; }
  bool usable(const Keypair* kp, WgTime t) const;
  Keypair* sending_keypair();
  // The peer's cookie for mac2 while it is fresh.
  std::optional<wg_noise::Mac16> live_cookie(WgTime t) const;
  void clear_queue();
  void sent(std::size_t bytes);

  WgResult initiation(std::span<std::uint8_t> out, bool new_attempt);
  WgResult seal_packet(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  WgResult release_queued(std::span<std::uint8_t> out);
  WgResult on_initiation(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> msg,
                         std::span<std::uint8_t> out);
  WgResult on_response(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> msg,
                       std::span<std::uint8_t> out);
  WgResult on_cookie(std::span<const std::uint8_t> msg);
  WgResult on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  std::optional<WgResult> cookie_if_loaded(std::span<const std::uint8_t> ip,
                                           std::span<const std::uint8_t> msg,
                                           std::span<std::uint8_t> out);
  WgResult timers(std::span<std::uint8_t> out);
};

WgResult wg_fail(WgError e);
WgResult wg_send(std::span<std::uint8_t> out, std::size_t len);
// TAI64N of the wall clock, strictly increasing across the whole process.
wg_noise::Tai64n tai64n_now();

}  // namespace trelvo
