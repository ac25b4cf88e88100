#pragma once
// Which UDP flow of this host is the game's. The kernel says which socket it delivers a
// flow's datagrams to (its own lookup weighs family, IPv6-only, bound address, connected
// peer and bound device, and picks one socket); the flow is the game's when the game's
// processes hold that socket and the user made it. A port number alone proves nothing:
// another user's socket may share it.
#include <bitset>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/net.h"

namespace trelvo {

// An IPv4 UDP flow seen from this host: its local end and the far one.
struct UdpEnds {
  Ipv4 local;
  std::uint16_t local_port = 0;
  Ipv4 remote;
  std::uint16_t remote_port = 0;
};

struct UdpSocketId {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // of the socket's maker
};

// The socket a datagram from the far end to the local end is delivered to; none when no
// socket takes it or the kernel could not be asked.
std::optional<UdpSocketId> udp_receiver(const UdpEnds& ends);

class GameSockets {
 public:
  // The sockets held now by those of `pids` that run as `user`; with no user, by all of them
  // (a root run that serves nobody in particular).
  GameSockets(const std::set<std::uint32_t>& pids, std::optional<std::uint32_t> user);

  bool empty() const { return holder_of_.empty(); }
  // Whether one of the game's sockets is bound to the port: a cheap first look.
  bool may_hold(std::uint16_t local_port) const { return ports_.test(local_port); }
  // Whether any socket of the host was bound to the port at the look (when some of the pids
  // run as the user): a datagram on another port comes from a socket opened since.
  bool port_in_use(std::uint16_t local_port) const { return in_use_.test(local_port); }
  // The game's process holding the socket the flow is delivered to; none when that socket is
  // not the game's or another user made it. A flow whose local end the kernel translated
  // is looked up by the ends it was translated from, which tracking keeps; a flow it
  // translated for another host (a container, a LAN host) is none of this host's sockets.
  std::optional<std::uint32_t> holder(const UdpEnds& ends) const;
  bool holds(const UdpEnds& ends) const { return holder(ends).has_value(); }
  // The flows of the game's connected IPv4 sockets, whether or not a datagram of theirs
  // has passed since tracking began.
  std::vector<UdpEnds> connected_flows() const;

 private:
  std::optional<std::uint32_t> holder_of(const std::optional<UdpSocketId>& socket) const;

  std::optional<std::uint32_t> user_;
  std::unordered_map<std::uint64_t, std::uint32_t> holder_of_;  // socket inode -> a game pid
  std::bitset<65536> ports_;
  std::bitset<65536> in_use_;
  std::vector<UdpEnds> connected_;
};

}  // namespace trelvo
