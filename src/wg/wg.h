#pragma once
// The WireGuard protocol engine (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), sans-IO:
// bytes in, bytes out, time taken from an injected clock. One WgState talks to one
// peer, as initiator, responder or both. A WgState is not thread-safe: callers
// serialise every call on it (the tunnel keeps it under one mutex).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace trelvo {

using WgKey = std::array<std::uint8_t, 32>;

// Wire sizes of the four message types.
inline constexpr std::size_t kWgInitiationSize = 148;
inline constexpr std::size_t kWgResponseSize = 92;
inline constexpr std::size_t kWgCookieReplySize = 64;
inline constexpr std::size_t kWgDataHeaderSize = 16;
inline constexpr std::size_t kWgKeepaliveSize = 32;
// Bytes a data message adds to a packet, besides padding to 16.
inline constexpr std::size_t kWgDataOverhead = kWgDataHeaderSize + 16;
// A responder refuses an initiation that comes within this time of the last one it took
// from the same peer (a handshake flood); RateLimited here.
inline constexpr std::chrono::milliseconds kWgInitiationInterval{20};

enum class WgError {
  DuplicateCounter,   // data counter already seen
  InvalidCounter,     // data counter older than the replay window or past the limit
  WrongIndex,         // receiver index is not one of ours
  NoCurrentSession,   // our index, but no live keypair for it
  ConnectionExpired,  // handshake attempts gave up, or every key expired
  InvalidPacket,      // short, unknown type, wrong length, or not an IP packet inside
  InvalidMac,         // mac1 (or a required mac2) does not verify
  InvalidAeadTag,     // decryption failed
  WrongKey,           // initiation from a static key other than the configured peer
  StaleTimestamp,     // initiation timestamp not newer than the last one accepted
  RateLimited,        // second initiation from the peer within 20 ms
  UnexpectedPacket,   // response or cookie reply with no matching initiation
  BufferTooSmall,     // the output buffer cannot hold the result
};

std::string_view wg_error_name(WgError e);

enum class WgOp {
  Done,         // nothing to do
  ToNetwork,    // data holds a datagram for the peer
  ToTunnelV4,   // data holds an IPv4 packet; source_v4 is its source address
  ToTunnelV6,   // data holds an IPv6 packet
  Error,        // error holds the kind; a datagram that fails to authenticate changes nothing
};

struct WgResult {
  WgOp op = WgOp::Done;
  std::span<std::uint8_t> data;  // points into the caller's output buffer
  std::uint32_t source_v4 = 0;   // host byte order: a.b.c.d is (a << 24) | ... | d
  WgError error = WgError::InvalidPacket;
};

// Shared by the responder states of one server: tells when handshakes come in
// faster than the limit, so that initiators must first prove their address with
// a cookie. Thread-safe.
class WgRateLimiter {
 public:
  explicit WgRateLimiter(std::uint32_t handshakes_per_second = 100,
                         std::shared_ptr<const Clock> clock = nullptr);
  ~WgRateLimiter();
  WgRateLimiter(const WgRateLimiter&) = delete;
  WgRateLimiter& operator=(const WgRateLimiter&) = delete;

  // Counts one handshake message; true when the limit of this second is passed.
  bool count_and_check_load();
  // The cookie for a sender address (16 bytes); the secret changes every 2 minutes.
  std::array<std::uint8_t, 16> cookie_for(std::span<const std::uint8_t> sender_ip);

 private:
  struct Inner;
  std::unique_ptr<Inner> in_;
};

struct WgConfig {
  WgKey private_key{};
  WgKey peer_public{};
  std::optional<WgKey> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  std::uint32_t local_index = 0;                      // 24 bits
  std::shared_ptr<WgRateLimiter> rate_limiter;        // none: never sends cookies
  std::shared_ptr<const Clock> clock;                 // none: the system clock
};

struct WgStats {
  std::optional<std::chrono::nanoseconds> since_last_handshake;
  std::uint64_t tx_bytes = 0;  // datagrams sent, as handed out
  std::uint64_t rx_bytes = 0;  // authenticated datagrams received
  std::optional<std::uint32_t> rtt_ms;  // round trip of the last handshake
};

class WgState {
 public:
  // Fails when the local index does not fit 24 bits or the peer key is unusable; the
  // text is written to follow a caller's prefix ("WireGuard setup: {}").
  static Result<std::unique_ptr<WgState>> create(const WgConfig& config);
  ~WgState();
  WgState(const WgState&) = delete;
  WgState& operator=(const WgState&) = delete;

  // A handshake initiation. Unforced, it yields Done while one is in flight and
  // younger than the retry time; forced, it always starts a new one.
  WgResult format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // An IP packet to a data message; without a session the packet is queued, and the
  // result is a handshake initiation or Done.
  WgResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // A datagram from the peer at sender_ip (4 or 16 bytes, network order). An empty
  // datagram releases the next queued packet, or gives Done.
  WgResult decapsulate(std::span<const std::uint8_t> sender_ip,
                       std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // Retries, rekeys, keepalives and key expiry; call about every 100 ms.
  WgResult update_timers(std::span<std::uint8_t> out);

  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;
  WgStats stats() const;

 private:
  struct Impl;
  explicit WgState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The X25519 public key of a private key (clamped as the protocol does).
WgKey wg_public_key(const WgKey& private_key);
// A new private key from the system's random source.
WgKey wg_generate_private_key();

}  // namespace trelvo
