// Interfaces over rtnetlink: MTU, the adapter list, lookup and removal.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/ip.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/links.h"
#include "platform/netlink.h"
#include "platform/sys.h"
#include "platform/tun.h"

namespace trelvo {

namespace {

// Starts the body of a link request: the fixed ifinfomsg header has to come before any attribute
// is put. Index 0 names no single interface and is what the dump in list_links passes.
ifinfomsg* put_ifinfo(nlmsghdr* nlh, std::uint64_t index) {
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = int(index);
  return ifi;
}

// One of the small numbers under /proc/sys; -1 when it cannot be read.
int read_conf_number(const std::string& path) {
  // The answer is only as good as the first character: "2\n" gives 2, while an empty file or a
  // value with a minus sign gives -1. The buffer is zeroed and one byte is kept back from read, so
  // atoi always finds a terminator.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char buf[16] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0 || buf[0] < '0' || buf[0] > '9') return -1;
  return std::atoi(buf);
}

// IFLA_LINKINFO is itself a nest, and the driver's name for the interface type sits one level
// down. The result stays empty when there is no such attribute, which parse_link takes as the cue
// for hardware_kind.
std::string link_kind(const nlattr* linkinfo) {
  std::string kind;
  for_each_nested(linkinfo, [&](const nlattr* a) {
    if (mnl_attr_get_type(a) == IFLA_INFO_KIND) kind = mnl_attr_get_str(a);
  });
  return kind;
}

std::string hardware_kind(unsigned short type) {
  switch (type) {
    case ARPHRD_ETHER: return "ethernet";
    case ARPHRD_LOOPBACK: return "loopback";
    case ARPHRD_NONE: return "point-to-point";
    case ARPHRD_IEEE80211: return "wireless";
    default: return fmt::format("link type {}", type);
  }
}

}  // namespace

// Expects an RTM_NEWLINK message, which both callers check first. Attributes may be absent, so a
// field the kernel did not send keeps its default: an MTU of 0, an empty name, an unknown
// operational state.
LinkInfo parse_link(const nlmsghdr* nlh) {
  LinkInfo info;
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  info.index = std::uint64_t(ifi->ifi_index);
  info.flags = ifi->ifi_flags;
  std::uint8_t operstate = IF_OPER_UNKNOWN;
  for_each_attr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case IFLA_IFNAME: info.name = mnl_attr_get_str(a); break;
      case IFLA_MTU: info.mtu = mnl_attr_get_u32(a); break;
      case IFLA_OPERSTATE: operstate = mnl_attr_get_u8(a); break;
      case IFLA_LINKINFO: info.kind = link_kind(a); break;
      default: break;
    }
  });
  // Ordinary hardware has no link kind of its own, so a network card with type ARPHRD_ETHER ends
  // up as "ethernet", while a virtual interface keeps its driver's name.
  if (info.kind.empty()) info.kind = hardware_kind(ifi->ifi_type);
  // Drivers that do not track their state (TUN among them) report "unknown"; then the
  // administrative and carrier flags say it.
  bool running = (info.flags & IFF_UP) && (info.flags & IFF_RUNNING);
  // The flags count only for an unknown state. An interface reporting any other state than up is
  // down here, even with IFF_UP and IFF_RUNNING set.
  info.up = operstate == IF_OPER_UP || (operstate == IF_OPER_UNKNOWN && running);
  return info;
}

// Asks for one interface by index. A request that succeeds without delivering a link message is
// reported as ENODEV, so a success always carries a parsed link.
Result<LinkInfo> get_link(std::uint64_t index) {
  std::optional<LinkInfo> found;
  int err = rtnl_call(
      RTM_GETLINK, NLM_F_REQUEST, [&](nlmsghdr* nlh) { put_ifinfo(nlh, index); },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type == RTM_NEWLINK) found = parse_link(nlh);
      });
  if (err != 0) return fail(sys_error_text("RTM_GETLINK", err), err);
  if (!found) return fail(sys_error_text("RTM_GETLINK", ENODEV), ENODEV);
  return *found;
}

std::vector<LinkInfo> list_links() {
  std::vector<LinkInfo> out;
  int err = rtnl_call(
      RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, [](nlmsghdr* nlh) { put_ifinfo(nlh, 0); },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type == RTM_NEWLINK) out.push_back(parse_link(nlh));
      });
  // A dump that fails partway may have filled in some links already. They are dropped so that
  // callers never take a partial list for the whole one.
  if (err != 0) out.clear();
  return out;
}

Status set_link_up(std::uint64_t index) {
  int err = rtnl_call(RTM_NEWLINK, NLM_F_REQUEST, [&](nlmsghdr* nlh) {
    ifinfomsg* ifi = put_ifinfo(nlh, index);
    ifi->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter. With only IFF_UP in it, the interface's other
    // flags stay as they are although ifi_flags leaves them at zero.
    ifi->ifi_change = IFF_UP;
  });
  if (err != 0) return fail(sys_error_text("RTM_NEWLINK", err), err);
  return {};
}

// Puts an IPv4 address on the interface. NLM_F_EXCL makes the kernel answer EEXIST for an address
// that is already there, and that counts as success, so the call can be repeated.
Status add_address(std::uint64_t index, Ipv4 addr, std::uint8_t prefix) {
  int err = rtnl_call(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, [&](nlmsghdr* nlh) {
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = prefix;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = unsigned(index);
    // Ipv4 holds its value in host order and netlink wants network order. Local and peer address
    // are the same here, as for an interface without a separate peer.
    mnl_attr_put_u32(nlh, IFA_LOCAL, htonl(addr.value));
    mnl_attr_put_u32(nlh, IFA_ADDRESS, htonl(addr.value));
  });
  if (err == 0 || err == EEXIST) return {};
  return fail(sys_error_text("RTM_NEWADDR", err), err);
}

// Groups the IPv4 addresses by interface index. An interface without one has no entry in the map,
// so callers have to look it up rather than assume it.
std::map<std::uint64_t, std::vector<Ipv4Net>> list_addresses() {
  std::map<std::uint64_t, std::vector<Ipv4Net>> out;
  rtnl_call(
      RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP,
      [](nlmsghdr* nlh) {
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET;
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWADDR) return;
        auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        std::optional<std::uint32_t> local, address;
        for_each_attr(nlh, sizeof(ifaddrmsg), [&](const nlattr* a) {
          if (mnl_attr_get_type(a) == IFA_LOCAL) local = mnl_attr_get_u32(a);
          if (mnl_attr_get_type(a) == IFA_ADDRESS) address = mnl_attr_get_u32(a);
        });
        // On a point-to-point interface IFA_ADDRESS is the peer's address and IFA_LOCAL the
        // interface's own, so the local one wins whenever both are sent.
        auto v = local ? local : address;
        if (v) out[ifa->ifa_index].push_back(Ipv4Net{Ipv4{ntohl(*v)}, ifa->ifa_prefixlen});
      });
  return out;
}

int reverse_path_filter(const std::string& interface) {
  // The name becomes one component of a path under /proc/sys. A slash or a dot name would lead to
  // another file, so these give -1 like an unreadable setting.
  if (interface.empty() || interface.find('/') != std::string::npos || interface == "." || interface == "..") return -1;
  const int all = read_conf_number("/proc/sys/net/ipv4/conf/all/rp_filter");
  const int own = read_conf_number("/proc/sys/net/ipv4/conf/" + interface + "/rp_filter");
  if (all < 0 || own < 0) return -1;
  // The kernel applies the stricter number of the two settings by value: with 2 for all and 1 for
  // the interface, the effective mode is 2.
  return std::max(all, own);
}

Status loosen_reverse_path_filter(std::uint64_t luid) {
  int err = rtnl_call(RTM_NEWLINK, NLM_F_REQUEST, [&](nlmsghdr* nlh) {
    put_ifinfo(nlh, luid);
    // The setting lies three nests deep: address family data, then AF_INET, then the IPv4
    // configuration. Each nest's length is fixed when it ends, so they must be closed from the
    // innermost outwards.
    nlattr* af = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
    nlattr* inet = mnl_attr_nest_start(nlh, AF_INET);
    nlattr* conf = mnl_attr_nest_start(nlh, IFLA_INET_CONF);
    // Mode 2 is loose filtering: a packet's source needs to be reachable through some interface,
    // not necessarily the one it came in on.
    mnl_attr_put_u32(nlh, IPV4_DEVCONF_RP_FILTER, 2);
    mnl_attr_nest_end(nlh, conf);
    mnl_attr_nest_end(nlh, inet);
    mnl_attr_nest_end(nlh, af);
  });
  if (err != 0) return fail(sys_error_text("setting the interface's rp_filter", err), err);
  return {};
}

// Looks the interface up before changing it, and reads it back afterwards, so the result is the
// MTU the kernel reports and not simply the one requested.
Result<std::uint32_t> set_interface_mtu(std::uint64_t luid, std::uint32_t mtu) {
  TRELVO_TRY(get_link(luid));
  int err = rtnl_call(RTM_NEWLINK, NLM_F_REQUEST, [&](nlmsghdr* nlh) {
    put_ifinfo(nlh, luid);
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  });
  if (err != 0) return fail(sys_error_text("RTM_NEWLINK", err), err);
  auto after = get_link(luid);
  if (!after) return fail(after.error());
  return after->mtu;
}

bool has_address(const std::vector<AdapterInfo>& adapters, Ipv4 a) {
  return std::any_of(adapters.begin(), adapters.end(), [&](const AdapterInfo& i) {
    // Only the address is compared; the prefix length plays no part.
    return std::any_of(i.addresses.begin(), i.addresses.end(), [&](const Ipv4Net& n) { return n.addr == a; });
  });
}

// Joins two separate dumps by interface index. Adapters without an IPv4 address stay in the list
// with no addresses.
std::vector<AdapterInfo> list_ipv4_adapters() {
  std::vector<AdapterInfo> out;
  auto addresses = list_addresses();
  for (LinkInfo& l : list_links()) {
    AdapterInfo a{std::move(l.name), std::move(l.kind), l.up, l.index, {}};
    if (auto it = addresses.find(a.luid); it != addresses.end()) a.addresses = it->second;
    // The kernel offers the tun_flags file only for TUN and TAP devices, so its presence is enough
    // and its content is not read.
    a.tun = ::access(("/sys/class/net/" + a.name + "/tun_flags").c_str(), F_OK) == 0;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::uint64_t> find_interface(const std::string& name) {
  for (const LinkInfo& l : list_links())
    if (l.name == name) return l.index;
  return std::nullopt;
}

Status delete_interface(const std::string& name) {
  auto index = find_interface(name);
  if (!index) return {};
  int err = rtnl_call(RTM_DELLINK, NLM_F_REQUEST, [&](nlmsghdr* nlh) { put_ifinfo(nlh, *index); });
  // The interface can vanish between the lookup and the removal. ENODEV then means the wanted
  // state is reached, just as when the lookup finds nothing.
  if (err == 0 || err == ENODEV) return {};
  return fail(sys_error_text(fmt::format("removing interface {}", name), err), err);
}

}  // namespace trelvo
