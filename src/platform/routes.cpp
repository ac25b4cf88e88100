// IPv4 routes over rtnetlink.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>

#include <fmt/format.h>

#include "platform/netlink.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

struct RouteKey {
  std::uint32_t dst_be = 0;  // network, network byte order
  std::uint8_t prefix = 0;
};

void fill_route(nlmsghdr* nlh, std::uint64_t luid, RouteKey key, bool add) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = key.prefix;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = add ? RTPROT_STATIC : 0;
  rtm->rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  rtm->rtm_type = RTN_UNICAST;
  if (key.prefix > 0) mnl_attr_put_u32(nlh, RTA_DST, key.dst_be);
  mnl_attr_put_u32(nlh, RTA_OIF, std::uint32_t(luid));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, kInterfaceMetric);
}

struct RouteRow {
  RouteKey key;
  std::uint32_t oif = 0;
  std::uint32_t priority = 0;
  std::uint8_t table = 0;
  std::uint8_t tos = 0;
};

RouteRow parse_route(const nlmsghdr* nlh) {
  RouteRow row;
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  row.key.prefix = rtm->rtm_dst_len;
  row.table = rtm->rtm_table;
  row.tos = rtm->rtm_tos;
  for_each_attr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_DST: row.key.dst_be = mnl_attr_get_u32(attr); break;
      case RTA_OIF: row.oif = mnl_attr_get_u32(attr); break;
      case RTA_PRIORITY: row.priority = mnl_attr_get_u32(attr); break;
      case RTA_TABLE: row.table = std::uint8_t(mnl_attr_get_u32(attr)); break;
      default: break;
    }
  });
  return row;
}

// The kernel refuses a second main-table route with the same prefix and priority whatever
// its interface, so "exists" is success only when that route is ours.
bool existing_route_is_on(std::uint64_t luid, RouteKey key) {
  bool ours = false;
  int err = rtnl_call(
      RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP,
      [](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
      },
      [&](const nlmsghdr* nlh) {
        RouteRow row = parse_route(nlh);
        if (row.table == RT_TABLE_MAIN && row.tos == 0 && row.key.prefix == key.prefix &&
            row.key.dst_be == key.dst_be && row.priority == kInterfaceMetric && row.oif == luid)
          ours = true;
      });
  return err == 0 && ours;
}

RouteKey key_of(Ipv4Net net) { return RouteKey{htonl(net.network().value), net.prefix}; }

}  // namespace

Status add_route(std::uint64_t luid, Ipv4Net net) {
  const std::string what = fmt::format("adding route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  RouteKey key = key_of(net);
  int err = rtnl_call(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                      [&](nlmsghdr* nlh) { fill_route(nlh, luid, key, true); });
  if (err == 0 || (err == EEXIST && existing_route_is_on(luid, key))) return {};
  return fail(sys_error_text(what, err), err);
}

Status delete_route(std::uint64_t luid, Ipv4Net net) {
  const std::string what = fmt::format("removing route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  int err = rtnl_call(RTM_DELROUTE, NLM_F_REQUEST,
                      [&](nlmsghdr* nlh) { fill_route(nlh, luid, key_of(net), false); });
  if (err == 0 || err == ESRCH) return {};
  return fail(sys_error_text(what, err), err);
}

std::optional<std::uint64_t> best_route_luid(Ipv4 dst) {
  std::optional<std::uint64_t> oif;
  int err = rtnl_call(
      RTM_GETROUTE, NLM_F_REQUEST,
      [&](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
        rtm->rtm_dst_len = 32;
        mnl_attr_put_u32(nlh, RTA_DST, htonl(dst.value));
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE) return;
        RouteRow row = parse_route(nlh);
        if (row.oif != 0) oif = row.oif;
      });
  if (err != 0) return std::nullopt;
  return oif;
}

}  // namespace trelvo
