#pragma once
// Source rewriting for sockets that keep another local address (connected or bound before
// the game routes moved into the tunnel): such a packet leaves with the tunnel's address,
// and the flow table gives the replies their original destination back. Fixed size, set
// up once; each packet costs at most one lookup and allocates nothing. Not thread-safe:
// the tunnel uses it under its WireGuard mutex.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"

namespace trelvo {

// RFC 1624 incremental update of a 16-bit one's-complement checksum (bytes in network
// order at `at`) for a 32-bit field that changed from `from` to `to`.
void mend_checksum(std::span<std::uint8_t> packet, std::size_t at, std::uint32_t from, std::uint32_t to);

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t ways = 4;

  explicit FlowTable(std::size_t buckets = 1024);

  // A packet from the device whose source is not `tunnel`: the source becomes `tunnel`,
  // the checksums follow, and the flow is remembered (UDP, TCP, ICMP echo). False when
  // the packet was left as it was.
  bool rewrite_outbound(std::span<std::uint8_t> packet, Ipv4 tunnel, Clock::time_point now);

  // A reply to `tunnel` of a remembered flow gets its original destination back. False
  // when the packet was left as it was.
  bool restore_inbound(std::span<std::uint8_t> packet, Ipv4 tunnel, Clock::time_point now);

  // False until the first flow was recorded: replies need no lookup before.
  bool has_flows() const { return recorded_ != 0; }

  // Flows recorded and not yet expired at `now`.
  std::size_t live(Clock::time_point now) const;

 private:
  struct Key {
    std::uint32_t remote = 0;
    std::uint16_t remote_port = 0;
    std::uint16_t local_port = 0;
    std::uint8_t proto = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::uint32_t original = 0;
    Clock::time_point last_used{};
    bool used = false;
  };

  Entry* find(const Key& k, Clock::time_point now);
  void remember(const Key& k, std::uint32_t original, Clock::time_point now);
  std::span<Entry> bucket(const Key& k);
  static bool expired(const Entry& e, Clock::time_point now);

  std::vector<Entry> entries_;
  std::size_t recorded_ = 0;  // slots ever filled: replies skip the lookup while it is 0
};

}  // namespace trelvo
