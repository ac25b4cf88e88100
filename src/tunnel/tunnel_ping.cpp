/*
 * Builds an ICMP echo request inside a bare IPv4 packet, recognises the reply to it, and matches
 * the two by sequence number. A waiting ping sits in the table with its send time and a channel
 * sender; its reply turns the elapsed time into milliseconds and sends them through that channel.
 * Delivery locks the table itself, so calling it with the lock held would deadlock, while expiry
 * relies on the caller's lock.
 */
#include "tunnel/tunnel_ping.h"

#include <cstring>

namespace trelvo {
namespace {

constexpr char ping_text[] = "trelvohq-tunnel-probe-0123456789";

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += std::uint32_t(bytes[i]) << 8 | bytes[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: 0x12 adds 0x1200.
  if (bytes.size() % 2) sum += std::uint32_t(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::array<std::uint8_t, tunnel_ping_size> build_tunnel_ping(std::uint32_t source, std::uint32_t destination,
                                                             std::uint16_t identifier, std::uint16_t sequence) {
  std::array<std::uint8_t, tunnel_ping_size> p{};
  p[0] = 0x45;
  put_be16(&p[2], tunnel_ping_size);
  p[8] = 64;
  p[9] = 1;
  put_be32(&p[12], source);
  put_be32(&p[16], destination);
  // The checksum field must still be zero here, and the addresses already in place.
  put_be16(&p[10], internet_checksum(std::span(p).first(20)));
  p[20] = 8;
  put_be16(&p[24], identifier);
  put_be16(&p[26], sequence);
  // 32 bytes leave out the terminator and fill the packet exactly: 20 + 8 + 32 = 60.
  std::memcpy(&p[28], ping_text, 32);
  put_be16(&p[22], internet_checksum(std::span(p).subspan(20)));
  return p;
}

std::optional<std::uint16_t> tunnel_ping_reply_seq(std::span<const std::uint8_t> p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return std::nullopt;
  // The length is in 32-bit words: 0x45 gives 5 * 4 = 20, and IP options move the ICMP part
  // further back.
  const std::size_t h = std::size_t(p[0] & 0x0f) * 4;
  if (h >= p.size() || p[h] != 0 || p.size() < h + 8) return std::nullopt;
  if (be16(p, h + 4) != tunnel_ping_id) return std::nullopt;
  return be16(p, h + 6);
}

void expire_pending_pings(std::unordered_map<std::uint16_t, PendingPing>& table, PingInstant now) {
  std::erase_if(table, [&](const auto& kv) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.sent).count() > 4;
  });
}

void deliver_ping_reply(PendingPings& pings, std::uint16_t seq, PingInstant now) {
  std::lock_guard lock(pings.mu);
  auto it = pings.table.find(seq);
  // A late or repeated reply finds no entry and is dropped.
  if (it == pings.table.end()) return;
  const std::chrono::duration<double, std::milli> rtt = now - it->second.sent;
  it->second.reply.send(rtt.count());
  pings.table.erase(it);
}

}  // namespace trelvo
