// UDP sockets from sock_diag, owners from /proc/<pid>/fd.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "platform/game_sockets.h"
#include "platform/nat.h"
#include "platform/netlink.h"
#include "platform/proc.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

// Every UDP socket of one family in this network namespace; false when the dump failed.
bool dump_udp(int family, std::vector<UdpEndpoint>& out) {
  auto nl = Netlink::open(NETLINK_SOCK_DIAG);
  if (!nl) return false;
  nlmsghdr* nlh = nl->begin(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP);
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = std::uint8_t(family);
  req->sdiag_protocol = IPPROTO_UDP;
  req->idiag_states = ~0u;
  int err = nl->run([&](const nlmsghdr* m) {
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(m));
    UdpEndpoint e;
    e.local.v6 = family == AF_INET6;
    std::memcpy(e.local.bytes.data(), msg->id.idiag_src, e.local.v6 ? 16 : 4);
    e.local.port = ntohs(msg->id.idiag_sport);
    e.peer.v6 = e.local.v6;
    std::memcpy(e.peer.bytes.data(), msg->id.idiag_dst, e.peer.v6 ? 16 : 4);
    e.peer.port = ntohs(msg->id.idiag_dport);
    e.inode = msg->idiag_inode;
    e.uid = msg->idiag_uid;
    out.push_back(e);
  });
  return err == 0;
}

// Socket inode -> every process holding it, ascending when `pids` is.
std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> socket_holders(const std::vector<std::uint32_t>& pids) {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> holders;
  for (std::uint32_t pid : pids) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      auto target = std::filesystem::read_symlink(it->path(), ec).string();
      if (ec) {
        ec.clear();
        continue;
      }
      if (!target.starts_with("socket:[")) continue;
      auto& held_by = holders[std::strtoull(target.c_str() + 8, nullptr, 10)];
      if (held_by.empty() || held_by.back() != pid) held_by.push_back(pid);  // one entry per process
    }
  }
  return holders;
}

// The IPv4 address of an IPv4 socket's address, or of an IPv6 one's mapped IPv4 address.
std::optional<Ipv4> ipv4_of(const SocketAddress& a) {
  if (!a.v6) return a.ipv4();
  const auto& b = a.bytes;
  if (std::any_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x != 0; }) || b[10] != 0xff || b[11] != 0xff)
    return std::nullopt;
  return Ipv4::of(b[12], b[13], b[14], b[15]);
}

// One socket the kernel's UDP lookup picks for a datagram from the far end to the local one.
std::optional<UdpSocketId> ask_receiver(Netlink& nl, const UdpEnds& e) {
  nlmsghdr* nlh = nl.begin(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST);
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = AF_INET;
  req->sdiag_protocol = IPPROTO_UDP;
  // The kernel reads a lookup's source as the datagram's sender, its destination as ours.
  req->id.idiag_src[0] = htonl(e.remote.value);
  req->id.idiag_sport = htons(e.remote_port);
  req->id.idiag_dst[0] = htonl(e.local.value);
  req->id.idiag_dport = htons(e.local_port);
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<UdpSocketId> found;
  const int err = nl.run([&](const nlmsghdr* m) {
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(m));
    found = UdpSocketId{msg->idiag_inode, msg->idiag_uid};
  });
  return err == 0 ? found : std::nullopt;
}

}  // namespace

std::optional<UdpSocketId> udp_receiver(const UdpEnds& ends) {
  auto nl = Netlink::open(NETLINK_SOCK_DIAG);
  if (!nl) return std::nullopt;
  return ask_receiver(*nl, ends);
}

GameSockets::GameSockets(const std::set<std::uint32_t>& pids, std::optional<std::uint32_t> user) : user_(user) {
  std::vector<std::uint32_t> own;
  for (std::uint32_t p : pids)
    if (!user || process_runs_as(p, *user)) own.push_back(p);
  if (own.empty()) return;
  for (auto& [inode, holders] : socket_holders(own)) holder_of_.emplace(inode, holders.front());
  std::vector<UdpEndpoint> sockets;
  dump_udp(AF_INET, sockets);
  dump_udp(AF_INET6, sockets);
  for (const UdpEndpoint& s : sockets) {
    in_use_.set(s.local.port);
    if (!holder_of_.count(s.inode)) continue;
    ports_.set(s.local.port);
    const auto local = ipv4_of(s.local), peer = ipv4_of(s.peer);
    if (s.peer.port != 0 && local && peer) connected_.push_back({*local, s.local.port, *peer, s.peer.port});
  }
}

std::vector<UdpEnds> GameSockets::connected_flows() const {
  std::vector<UdpEnds> out;
  for (const UdpEnds& e : connected_)
    if (holds(e)) out.push_back(e);
  return out;
}

std::optional<std::uint32_t> GameSockets::holder(const UdpEnds& seen) const {
  if (!may_hold(seen.local_port)) return std::nullopt;
  // Tracking translates a datagram back before the kernel looks for its socket: on the
  // tunnel a flow carries our translated address, and one that a container or LAN host
  // sends out through this host carries this host's. Only an end of this host's own is a
  // socket's here, whatever a socket bound to any address would match.
  const UdpEnds ends = untranslated_ends(seen).value_or(seen);
  if (!may_hold(ends.local_port) || !has_address(list_ipv4_adapters(), ends.local)) return std::nullopt;
  return holder_of(udp_receiver(ends));
}

std::optional<std::uint32_t> GameSockets::holder_of(const std::optional<UdpSocketId>& socket) const {
  if (!socket || (user_ && socket->uid != *user_)) return std::nullopt;
  const auto it = holder_of_.find(socket->inode);
  if (it == holder_of_.end()) return std::nullopt;
  return it->second;
}

std::vector<UdpEndpoint> list_udp_endpoints() {
  std::vector<UdpEndpoint> out;
  dump_udp(AF_INET, out);
  dump_udp(AF_INET6, out);
  auto pids = list_pids();
  std::sort(pids.begin(), pids.end());
  auto holders = socket_holders(pids);
  for (UdpEndpoint& e : out)
    if (auto it = holders.find(e.inode); it != holders.end()) e.pids = it->second;
  return out;
}

std::uint32_t count_udp_endpoints(const std::set<std::uint32_t>& pids) {
  std::vector<UdpEndpoint> sockets;
  if (pids.empty() || !dump_udp(AF_INET, sockets)) return 0;
  auto holders = socket_holders({pids.begin(), pids.end()});
  std::uint32_t n = 0;
  for (const UdpEndpoint& e : sockets) n += holders.count(e.inode) ? 1 : 0;
  return n;
}

}  // namespace trelvo
