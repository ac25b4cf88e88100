/*
 * Rewrites IPv4 packets in place so that sockets with another local address can use the tunnel. An
 * outbound packet gets the tunnel's source address and its flow is stored with the original one;
 * an inbound reply builds the same key with the ports swapped, finds the entry and gets that
 * address back. Entries live in small fixed buckets and are never erased, only judged expired by
 * their idle time and reused. The caller supplies the current time and has to prevent concurrent
 * calls.
 */
#include "tunnel/flow_table.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace trelvo {
namespace {

constexpr std::uint8_t proto_icmp = 1, proto_tcp = 6, proto_udp = 17;
constexpr std::uint8_t echo_request = 8, echo_reply = 0;
// UDP and ICMP echo share the short limit; TCP connections may stay silent much longer.
constexpr auto datagram_idle = std::chrono::minutes(3);
constexpr auto stream_idle = std::chrono::hours(2);

// Network byte order: bytes 0x12 0x34 give 0x1234. Neither the readers nor the writers check
// bounds, so callers must have tested the length.
std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t(read16(p, at)) << 16 | read16(p, at + 2);
}

void write16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = std::uint8_t(v >> 8);
  p[at + 1] = std::uint8_t(v);
}

void write32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
  write16(p, at, std::uint16_t(v >> 16));
  write16(p, at + 2, std::uint16_t(v));
}

// The IPv4 header length, or 0 when the packet is no whole IPv4 header.
std::size_t header_length(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
  // bytes, 0x46 means 24.
  const std::size_t ihl = std::size_t(p[0] & 15) * 4;
  return ihl >= 20 && ihl <= p.size() ? ihl : 0;
}

// The mask drops the three flag bits and keeps the fragment offset. Only at offset 0 does the
// payload start with a transport header.
bool first_fragment(std::span<const std::uint8_t> p) { return (read16(p, 6) & 0x1fff) == 0; }

// Where the transport checksum that covers the addresses lies, if it is to be mended.
std::optional<std::size_t> transport_checksum(std::span<const std::uint8_t> p, std::size_t ihl) {
  // A UDP checksum of 0 means the sender computed none, so it must stay 0.
  if (p[9] == proto_udp && p.size() >= ihl + 8 && read16(p, ihl + 6) != 0) return ihl + 6;
  if (p[9] == proto_tcp && p.size() >= ihl + 18) return ihl + 16;
  return std::nullopt;
}

// Both TCP and UDP checksums cover the addresses, so they change with the header's own checksum at
// byte 10. The old address has to be read before it is overwritten.
void change_address(std::span<std::uint8_t> p, std::size_t ihl, std::size_t at, std::uint32_t to) {
  const std::uint32_t from = read32(p, at);
  write32(p, at, to);
  mend_checksum(p, 10, from, to);
  if (!first_fragment(p)) return;
  if (auto c = transport_checksum(p, ihl)) {
    mend_checksum(p, *c, from, to);
    // A computed 0 goes out as all ones in UDP, where 0 means "no checksum".
    if (p[9] == proto_udp && read16(p, *c) == 0) write16(p, *c, 0xffff);
  }
}

}  // namespace

// Removes the old words by adding their complements, adds the new ones and folds the carries back.
// With checksum 0xfffe and a field going from 1 to 2, the sum is 1 + 0xffff + 0xfffe + 0 + 2 =
// 0x20000, which folds to 2 and is stored as 0xfffd.
void mend_checksum(std::span<std::uint8_t> p, std::size_t at, std::uint32_t from, std::uint32_t to) {
  std::uint32_t sum = std::uint16_t(~read16(p, at));
  sum += std::uint16_t(~(from >> 16)) + std::uint16_t(~from) + (to >> 16) + (to & 0xffff);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  write16(p, at, std::uint16_t(~sum));
}

// Rounding up to a power of two lets bucket() use a mask: 1000 buckets become 1024, or 4096
// entries, and 0 becomes one bucket.
FlowTable::FlowTable(std::size_t buckets) : entries_(std::bit_ceil(std::max<std::size_t>(buckets, 1)) * ways) {}

bool FlowTable::rewrite_outbound(std::span<std::uint8_t> p, Ipv4 tunnel, Clock::time_point now) {
  const std::size_t ihl = header_length(p);
  if (!ihl) return false;
  const std::uint32_t original = read32(p, 12);
  if (original == tunnel.value) return false;
  change_address(p, ihl, 12, tunnel.value);
  // Later fragments have no ports to build a key from, so just their address changes.
  if (!first_fragment(p)) return true;
  const std::uint32_t remote = read32(p, 16);
  const std::uint8_t proto = p[9];
  // The key is seen from this host: the destination port is the remote one. ICMP echo has no
  // ports, so its identifier takes the local port's place and the remote port is 0.
  if ((proto == proto_udp || proto == proto_tcp) && p.size() >= ihl + 4)
    remember({remote, read16(p, ihl + 2), read16(p, ihl), proto}, original, now);
  else if (proto == proto_icmp && p.size() >= ihl + 8 && p[ihl] == echo_request)
    remember({remote, 0, read16(p, ihl + 4), proto}, original, now);
  return true;
}

bool FlowTable::restore_inbound(std::span<std::uint8_t> p, Ipv4 tunnel, Clock::time_point now) {
  if (recorded_ == 0) return false;
  const std::size_t ihl = header_length(p);
  if (!ihl || read32(p, 16) != tunnel.value || !first_fragment(p)) return false;
  const std::uint32_t remote = read32(p, 12);
  const std::uint8_t proto = p[9];
  Key k;
  if ((proto == proto_udp || proto == proto_tcp) && p.size() >= ihl + 4)
    k = {remote, read16(p, ihl), read16(p, ihl + 2), proto};
  else if (proto == proto_icmp && p.size() >= ihl + 8 && p[ihl] == echo_reply)
    k = {remote, 0, read16(p, ihl + 4), proto};
  else
    return false;
  Entry* e = find(k, now);
  if (!e) return false;
  // Replies keep a flow alive too, not only outbound packets.
  e->last_used = now;
  change_address(p, ihl, 16, e->original);
  return true;
}

std::size_t FlowTable::live(Clock::time_point now) const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.used && !expired(e, now);
  return n;
}

std::span<FlowTable::Entry> FlowTable::bucket(const Key& k) {
  std::uint64_t h = std::uint64_t(k.remote) << 32 | std::uint32_t(k.remote_port) << 16 | k.local_port;
  h = (h ^ k.proto) * 0x9e3779b97f4a7c15ull;
  const std::size_t buckets = entries_.size() / ways;
  // The index comes from the upper half of the product, where the multiplication has mixed in all
  // key fields. The mask works only because the bucket count is a power of two.
  return std::span(entries_).subspan(((h >> 32) & (buckets - 1)) * ways, ways);
}

bool FlowTable::expired(const Entry& e, Clock::time_point now) {
  const Clock::duration idle = e.key.proto == proto_tcp ? Clock::duration(stream_idle) : datagram_idle;
  return now - e.last_used > idle;
}

// The search can end at the first match, even an expired one, because remember() reuses a matching
// slot and so keeps a key at most once per bucket.
FlowTable::Entry* FlowTable::find(const Key& k, Clock::time_point now) {
  for (auto& e : bucket(k))
    if (e.used && e.key == k) return expired(e, now) ? nullptr : &e;
  return nullptr;
}

// The same flow is refreshed (the newest original address wins); a new one takes a free
// way, else an expired one, else the one idle longest.
void FlowTable::remember(const Key& k, std::uint32_t original, Clock::time_point now) {
  // Lower ranks are replaced first: with ranks 2, 1, 2, 0 the last slot is taken, and among equals
  // the one used longest ago. A matching key overrides the ranking, so the whole bucket is scanned
  // even after a free slot turns up.
  auto rank = [&](const Entry& e) { return !e.used ? 0 : expired(e, now) ? 1 : 2; };
  Entry* slot = nullptr;
  for (auto& e : bucket(k)) {
    if (e.used && e.key == k) {
      slot = &e;
      break;
    }
    if (!slot || rank(e) < rank(*slot) || (rank(e) == rank(*slot) && e.last_used < slot->last_used)) slot = &e;
  }
  // Reusing a filled slot does not count again, and nothing lowers the count, so once it is above
  // 0 it stays there.
  if (!slot->used) ++recorded_;
  *slot = {k, original, now, true};
}

}  // namespace trelvo
