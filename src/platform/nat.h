#pragma once
// The kernel's source translation and its connection tracking: an nftables table of ours
// with one masquerade rule out of one interface, and the tracked flows that decide whom
// it reaches (a flow the kernel already tracks keeps the addresses it was given).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/game_sockets.h"
#include "platform/net.h"

struct nft_ctx;

namespace trelvo {

// The comment that marks a table as made by Trelvo.
inline constexpr const char* kOwnTableMark = "Trelvo: the tunnel's address translation";
// The set of the table that holds the game routes.
inline constexpr const char* kRouteSet = "game_routes";
// The set of the local address and port of each socket whose flows were moved.
inline constexpr const char* kMovedSet = "moved_sockets";
// How long a moved socket is held back: longer than a reply already on its way takes, short
// enough that a socket bound later to the same address and port is not refused for long.
inline constexpr std::chrono::seconds kLateReplyHold{30};

// A local UDP socket's address and port.
struct LocalEnd {
  Ipv4 address;
  std::uint16_t port = 0;
};

// The table "ip {table}", marked with kOwnTableMark: this host's own packets leaving
// through `device` from any source but `address` are masqueraded to the device's address,
// and a UDP datagram from a network of the route set to a socket of the moved set that
// arrives through another interface and would start a new tracked flow is dropped. A
// socket leaves the moved set by itself once it has been held for the hold's time. It
// belongs to this object's netlink socket, so the kernel removes it when the object goes or
// the process ends in any way; the destructor removes it.
class SourceNat {
 public:
  // Replaces a table of ours of that name that no live process owns; one without our
  // mark is someone else's and stays (an error). The error is nftables' first line.
  static Result<SourceNat> install(const std::string& table, const std::string& device, Ipv4 address);

  // The route set: a network is in it while its game route is.
  Status add_route(Ipv4Net net);
  Status delete_route(Ipv4Net net);
  // The moved set: these sockets, for the hold's time from now or until the table goes.
  Status hold_late_replies(const std::vector<LocalEnd>& sockets);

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

// Removes a table "ip {table}" left by a process that has ended; none is success. A
// table without Trelvo's mark is someone else's and stays (an error).
Status remove_nat_table(const std::string& table);
// Tables made from now on go without the owner flag, as on a kernel before table owners.
void set_table_owners(bool supported);
// Tables made from now on hold moved sockets for `hold` instead of kLateReplyHold.
void set_late_reply_hold(std::chrono::seconds hold);
// Whether the table "ip {table}" exists.
bool nat_table_exists(const std::string& table);

// Where the translation of `table` in this network namespace goes, kept by root in the
// root-owned folder of the helper's sockets, so a later start trusts the address it
// forgets flows for only from there. Recording replaces an earlier record.
Status record_translation(const std::string& table, Ipv4 address);
// None when there is no record, or it or its folder could have been planted by a user.
std::optional<Ipv4> recorded_translation(const std::string& table);
void forget_translation_record(const std::string& table);

// One tracked IPv4 flow: the original direction, and where its replies are sent.
struct TrackedFlow {
  std::uint8_t protocol = 0;
  Ipv4 source, destination;
  std::uint16_t source_port = 0, destination_port = 0;  // 0 for protocols without ports
  Ipv4 reply_destination;
  std::uint16_t reply_port = 0;
  bool source_translated = false;
  std::uint32_t id = 0;  // the kernel's, new for an entry made anew
};

Result<std::vector<TrackedFlow>> tracked_flows();
// A flow as its local socket sees it when the kernel translated its local end: `seen` is
// the flow on the wire, and the tracked entry it belongs to names the socket's own address
// and port. None when no translated entry is tracked for it.
std::optional<UdpEnds> untranslated_ends(const UdpEnds& seen);
// Deletes the tracked flows `which` picks, so the next packet of each is looked at afresh.
// `first` is given them before any goes; when it fails, none goes. The number deleted; a
// flow that ended meanwhile counts as deleted.
Result<std::size_t> forget_tracked_flows(
    const std::function<bool(const TrackedFlow&)>& which,
    const std::function<Status(const std::vector<TrackedFlow>&)>& first = nullptr);

}  // namespace trelvo
