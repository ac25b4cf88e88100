#pragma once
// The kernel's source translation and its connection tracking: an nftables table of ours
// with one masquerade rule out of one interface, and the tracked flows that decide whom
// it reaches (a flow the kernel already tracks keeps the addresses it was given).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/net.h"

struct nft_ctx;

namespace trelvo {

// The table "ip {table}": packets leaving through `device` from any source but `address`
// are masqueraded to the device's address. It belongs to this object's netlink socket,
// so the kernel removes it when the object goes or the process ends in any way; the
// destructor removes it.
class SourceNat {
 public:
  // Replaces a table of that name no live process owns. The error is nftables' first line.
  static Result<SourceNat> install(const std::string& table, const std::string& device, Ipv4 address);

  SourceNat(SourceNat&& o) noexcept;
  SourceNat& operator=(SourceNat&& o) noexcept;
  SourceNat(const SourceNat&) = delete;
  SourceNat& operator=(const SourceNat&) = delete;
  ~SourceNat();

 private:
  SourceNat() = default;
  void reset();
  nft_ctx* ctx_ = nullptr;
  std::string table_;
};

// Removes a table "ip {table}" left by a process that has ended; none is success.
Status remove_nat_table(const std::string& table);
// Whether the table "ip {table}" exists.
bool nat_table_exists(const std::string& table);

// One tracked IPv4 flow: the original direction, and where its replies are sent.
struct TrackedFlow {
  std::uint8_t protocol = 0;
  Ipv4 source, destination;
  std::uint16_t source_port = 0, destination_port = 0;  // 0 for protocols without ports
  Ipv4 reply_destination;
  std::uint16_t reply_port = 0;
  bool source_translated = false;
};

Result<std::vector<TrackedFlow>> tracked_flows();
// Deletes the tracked flows `which` picks, so the next packet of each is looked at afresh.
// The number deleted; a flow that ended meanwhile counts as deleted.
Result<std::size_t> forget_tracked_flows(const std::function<bool(const TrackedFlow&)>& which);

}  // namespace trelvo
