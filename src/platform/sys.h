#pragma once
// The system functions shared by several modules: elevation, IPv4 routes, interface MTU,
// best-route lookup, adapters, processes, UDP endpoints and a readiness wait.
// An interface LUID is the interface index. None of these functions logs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

// Effective uid 0, or CAP_NET_ADMIN and CAP_NET_RAW both in the effective set.
bool is_elevated();

// Routes added by add_route carry this priority, standing in for the tunnel interface's
// fixed metric.
inline constexpr std::uint32_t kInterfaceMetric = 5;

// The main routing table, which every process and every forwarded packet consults.
inline constexpr std::uint32_t kMainRouteTable = 254;

// On-link route to net (masked) on the interface, in `table`. A route that is already
// there on this interface is success; the same prefix on another interface is an error.
// Error text: "adding route {net} failed (system error {errno})".
Status add_route(std::uint64_t luid, Ipv4Net net, std::uint32_t table = kMainRouteTable);
// A route that is not there is success. "removing route {net} failed (system error {errno})".
Status delete_route(std::uint64_t luid, Ipv4Net net, std::uint32_t table = kMainRouteTable);

// A routing rule that sends this host's own traffic (iif lo) from one uid to a table.
// `protocol` marks who made it: a rule is deleted only with the same mark.
struct UidRule {
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  std::uint32_t uid = 0;
  std::uint8_t protocol = 0;
  bool operator==(const UidRule&) const = default;
};
// A rule that is already there is success. "adding the routing rule failed (system error {errno})".
Status add_uid_rule(const UidRule& rule);
// A rule that is not there is success. "removing the routing rule failed (system error {errno})".
Status delete_uid_rule(const UidRule& rule);
// The uid rules that lead to `table` and carry the mark `protocol`.
Result<std::vector<UidRule>> list_uid_rules(std::uint32_t table, std::uint8_t protocol);

// A route of one table: its network (masked), its interface (0 for none) and whether it
// is a throw route.
struct TableRoute {
  Ipv4Net net;
  std::uint32_t oif = 0;
  bool is_throw = false;
};
Result<std::vector<TableRoute>> list_table_routes(std::uint32_t table);
// A throw route in `table`: a lookup that matches it goes on with the next rule. One
// already there is success; so is removing one that is not.
Status add_throw_route(Ipv4Net net, std::uint32_t table);
Status delete_throw_route(Ipv4Net net, std::uint32_t table);

// Reverse-path filtering as the kernel applies it to packets arriving on the interface:
// the larger of the "all" and the interface's own rp_filter (0 off, 1 strict, 2 loose).
int reverse_path_filter(const std::string& interface);
// Sets the interface's own rp_filter to loose (2): with the larger of the two in force,
// that makes any strict setting loose for this interface alone.
Status loosen_reverse_path_filter(std::uint64_t luid);

// Sets the MTU and returns the MTU the kernel reports afterwards.
Result<std::uint32_t> set_interface_mtu(std::uint64_t luid, std::uint32_t mtu);

// The interface of the kernel's route to dst for this host's own traffic, as a socket of
// `uid` sees it (rules by uid included), else as this process sees it; none when there is
// no route.
std::optional<std::uint64_t> best_route_luid(Ipv4 dst, std::optional<std::uint32_t> uid = std::nullopt);

struct AdapterInfo {
  std::string name;         // interface name
  std::string description;  // link kind ("tun", "veth", "wireguard") or hardware type
  bool up = false;          // operationally up
  std::uint64_t luid = 0;   // interface index
  std::vector<Ipv4Net> addresses;
  bool tun = false;         // a TUN or TAP device (sysfs gives it tun_flags)
};
// Every network interface, in the kernel's order; empty when the query fails.
std::vector<AdapterInfo> list_ipv4_adapters();
// Whether one of these interfaces carries the address.
bool has_address(const std::vector<AdapterInfo>& adapters, Ipv4 a);

struct ProcessEntry {
  std::string exe_name;  // file name only, valid UTF-8
  std::uint32_t pid = 0;
};
// argv[0]'s last component (split on '/' and '\', so Wine games show "cs2.exe"),
// else the executable's file name, else the kernel's command name.
std::vector<ProcessEntry> list_processes();

// list_processes for a caller that asks every few seconds: reading every process's command
// line costs milliseconds on a busy machine, listing the pids a fraction of one. A name is
// read when its pid first shows up and at the next few looks (a starting program may still
// exec or rename itself), then kept while the pid stays.
class ProcessLister {
 public:
  std::vector<ProcessEntry> list();

 private:
  struct Known {
    std::string name;
    int looks = 0;
  };
  std::map<std::uint32_t, Known> known_;
};

// Whether the process runs the same executable file as this one (a reused pid does not).
bool runs_own_executable(std::uint32_t pid);
// Whether the process runs as that user: its real and effective uid are both `uid`.
bool process_runs_as(std::uint32_t pid, std::uint32_t uid);

// A root process that serves one user sees only that user's processes. owned_pids keeps
// those of `pids` that run as `uid` (process_runs_as), asked anew at every call, so a pid
// another process took over since is judged by that process. The first one of another user
// is logged once: "{label}: process {pid} does not belong to {user}; it is not traced".
struct PidOwner {
  std::uint32_t uid = 0;
  std::string_view target, label, user;
  bool told = false;
};
std::set<std::uint32_t> owned_pids(const std::vector<std::uint32_t>& pids, PidOwner& owner);
// A process of this network namespace, other than this one, that holds open the TUN
// interface of that name in this namespace (a device of that name in another namespace is
// not it); a TUN interface lives only while one does.
std::optional<std::uint32_t> tun_holder(const std::string& name);
// The running kernel's release (uname), empty when unknown.
std::string kernel_release();

struct UdpEndpoint {
  SocketAddress local;  // bound address and port
  SocketAddress peer;   // the connected peer; port 0 when not connected
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // of the socket's maker
  // Every process holding the socket, ascending; a socket is often shared (a forked child,
  // or wineserver holding each socket of a program running under Wine).
  std::vector<std::uint32_t> pids;
};
// IPv4 and IPv6 UDP sockets of this network namespace with their holders.
std::vector<UdpEndpoint> list_udp_endpoints();
// The IPv4 UDP endpoints these processes hold, a shared one once; 0 when the table
// cannot be read.
std::uint32_t count_udp_endpoints(const std::set<std::uint32_t>& pids);

// Positions, ascending, of the descriptors that are readable, in error or hung up.
// Empty on time-out or failure.
std::vector<std::size_t> poll_readable(std::span<const int> fds, int timeout_ms);

}  // namespace trelvo
