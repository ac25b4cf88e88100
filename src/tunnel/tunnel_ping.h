#pragma once
// The hand-built ICMP echo that measures a relay through the tunnel, and the table
// of pings waiting for their replies.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/channel.h"

namespace trelvo {

inline constexpr std::uint16_t tunnel_ping_id = 0x4457;
inline constexpr std::size_t tunnel_ping_size = 60;

// Addresses in host order (10.66.0.5 is 0x0A420005).
std::array<std::uint8_t, tunnel_ping_size> build_tunnel_ping(std::uint32_t source, std::uint32_t destination,
                                                             std::uint16_t identifier, std::uint16_t sequence);

// RFC 1071 checksum over the bytes, as a host-order value to be written big-endian.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// The sequence number when the IPv4 packet is an echo reply carrying our identifier.
std::optional<std::uint16_t> tunnel_ping_reply_seq(std::span<const std::uint8_t> packet);

using PingInstant = std::chrono::steady_clock::time_point;

struct PendingPing {
  PingInstant sent;
  Sender<double> reply;  // round-trip milliseconds, sent at most once
};

struct PendingPings {
  std::mutex mu;
  std::unordered_map<std::uint16_t, PendingPing> table;
};

// Drops entries 5 s old or older (whole seconds of age above 4); the caller holds the lock.
void expire_pending_pings(std::unordered_map<std::uint16_t, PendingPing>& table, PingInstant now);

// Hands the round trip of `seq` to its waiting ping, if one waits; takes the lock itself.
void deliver_ping_reply(PendingPings& pings, std::uint16_t seq, PingInstant now);

}  // namespace trelvo
