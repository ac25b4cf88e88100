// IPv4 routes over rtnetlink.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/netlink.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

struct RouteKey {
  std::uint32_t dst_be = 0;  // network, network byte order
  std::uint8_t prefix = 0;
};

// The header's table byte; a table past 255 goes in RTA_TABLE / FRA_TABLE alone.
std::uint8_t short_table(std::uint32_t table) {
  // Table 254 goes in the byte as 254, while 1000 does not fit and gives RT_TABLE_UNSPEC (0), so
  // the attribute alone carries it.
  return static_cast<std::uint8_t>(table < 256 ? table : std::uint32_t(RT_TABLE_UNSPEC));
}

// Builds the body for both adding and deleting a unicast route, so a deletion names the same
// table, prefix, interface and metric as the addition did.
void fill_route(nlmsghdr* nlh, std::uint64_t luid, RouteKey key, std::uint32_t table, bool add) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = key.prefix;
  rtm->rtm_table = short_table(table);
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  // On deletion, protocol 0 and RT_SCOPE_NOWHERE match any protocol and scope in the kernel.
  rtm->rtm_protocol = add ? RTPROT_STATIC : 0;
  rtm->rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  rtm->rtm_type = RTN_UNICAST;
  // A default route is told by its length 0 alone and carries no RTA_DST.
  if (key.prefix > 0) mnl_attr_put_u32(nlh, RTA_DST, key.dst_be);
  // On this platform the luid is the interface index, which netlink carries in 32 bits.
  mnl_attr_put_u32(nlh, RTA_OIF, std::uint32_t(luid));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, kInterfaceMetric);
}

// A throw route ends the lookup in its table, so the rules after it (the main table's) decide.
void fill_throw(nlmsghdr* nlh, RouteKey key, std::uint32_t table, bool add) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = key.prefix;
  rtm->rtm_table = short_table(table);
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  rtm->rtm_protocol = add ? RTPROT_STATIC : 0;
  rtm->rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  // The type is matched on deletion too, so a unicast route of the same prefix stays. There is no
  // RTA_OIF, since a throw route leaves through no interface.
  rtm->rtm_type = RTN_THROW;
  if (key.prefix > 0) mnl_attr_put_u32(nlh, RTA_DST, key.dst_be);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, kInterfaceMetric);
}

// One route as the kernel reports it. A field whose attribute is absent keeps its 0: oif for a
// throw route, dst_be for a default route.
struct RouteRow {
  RouteKey key;
  std::uint32_t oif = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint8_t tos = 0;
  std::uint8_t type = 0;
};

RouteRow parse_route(const nlmsghdr* nlh) {
  RouteRow row;
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  row.key.prefix = rtm->rtm_dst_len;
  // Only a first value: RTA_TABLE, when present, replaces it below.
  row.table = rtm->rtm_table;
  row.tos = rtm->rtm_tos;
  row.type = rtm->rtm_type;
  for_each_attr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_DST: row.key.dst_be = mnl_attr_get_u32(attr); break;
      case RTA_OIF: row.oif = mnl_attr_get_u32(attr); break;
      case RTA_PRIORITY: row.priority = mnl_attr_get_u32(attr); break;
      case RTA_TABLE: row.table = mnl_attr_get_u32(attr); break;
      default: break;
    }
  });
  return row;
}

// The kernel refuses a second route in a table with the same prefix and priority whatever
// its interface, so "exists" is success only when that route is ours.
bool existing_route_is_on(std::uint64_t luid, RouteKey key, std::uint32_t table) {
  bool ours = false;
  // The request asks for the IPv4 routes and the rest is compared here. A failed dump counts as
  // not ours, so add_route then reports its EEXIST.
  int err = rtnl_call(
      RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP,
      [](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
      },
      [&](const nlmsghdr* nlh) {
        RouteRow row = parse_route(nlh);
        // The first five tests find the route that stands in the way; oif then decides whose it
        // is.
        if (row.table == table && row.tos == 0 && row.key.prefix == key.prefix &&
            row.key.dst_be == key.dst_be && row.priority == kInterfaceMetric && row.oif == luid)
          ours = true;
      });
  return err == 0 && ours;
}

RouteKey key_of(Ipv4Net net) { return RouteKey{htonl(net.network().value), net.prefix}; }

// Builds the same body for adding and deleting, so delete_uid_rule must get the table, priority,
// uid and protocol the rule was added with.
void fill_rule(nlmsghdr* nlh, const UidRule& rule) {
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  frh->table = short_table(rule.table);
  mnl_attr_put_u32(nlh, FRA_TABLE, rule.table);
  mnl_attr_put_u32(nlh, FRA_PRIORITY, rule.priority);
  // As an incoming interface, lo stands for traffic that starts on this machine, so forwarded
  // packets do not match the rule.
  mnl_attr_put_strz(nlh, FRA_IIFNAME, "lo");
  const fib_rule_uid_range range{rule.uid, rule.uid};
  mnl_attr_put(nlh, FRA_UID_RANGE, sizeof range, &range);
  mnl_attr_put_u8(nlh, FRA_PROTOCOL, rule.protocol);
}

// A parsed rule with the tests that tell whether it has the shape fill_rule writes; list_uid_rules
// wants all three flags set.
struct RuleRow {
  UidRule rule;
  bool from_lo = false, has_uid = false, plain = false;
};

RuleRow parse_rule(const nlmsghdr* nlh) {
  RuleRow row;
  auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  row.rule.table = frh->table;
  // fill_rule leaves source, destination and tos at zero, so a rule that narrows or inverts its
  // match by these is not of its kind.
  row.plain = frh->family == AF_INET && frh->action == FR_ACT_TO_TBL && frh->src_len == 0 && frh->dst_len == 0 &&
              frh->tos == 0 && (frh->flags & FIB_RULE_INVERT) == 0;
  for_each_attr(nlh, sizeof(fib_rule_hdr), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case FRA_TABLE: row.rule.table = mnl_attr_get_u32(attr); break;
      case FRA_PRIORITY: row.rule.priority = mnl_attr_get_u32(attr); break;
      case FRA_PROTOCOL: row.rule.protocol = mnl_attr_get_u8(attr); break;
      case FRA_IIFNAME: row.from_lo = std::strcmp(mnl_attr_get_str(attr), "lo") == 0; break;
      case FRA_UID_RANGE:
        if (mnl_attr_get_payload_len(attr) >= sizeof(fib_rule_uid_range)) {
          fib_rule_uid_range range;
          std::memcpy(&range, mnl_attr_get_payload(attr), sizeof range);
          // A range of several users, such as 1000-1999, leaves has_uid false, because UidRule
          // holds one uid.
          row.has_uid = range.start == range.end;
          row.rule.uid = range.start;
        }
        break;
      default: break;
    }
  });
  return row;
}

}  // namespace

Status add_uid_rule(const UidRule& rule) {
  // NLM_F_EXCL makes the kernel answer EEXIST for a rule that is already there; that is success,
  // so adding twice leaves one rule.
  int err = rtnl_call(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                      [&](nlmsghdr* nlh) { fill_rule(nlh, rule); });
  if (err == 0 || err == EEXIST) return {};
  return fail(sys_error_text("adding the routing rule", err), err);
}

Status delete_uid_rule(const UidRule& rule) {
  int err = rtnl_call(RTM_DELRULE, NLM_F_REQUEST, [&](nlmsghdr* nlh) { fill_rule(nlh, rule); });
  // A missing rule is ENOENT here, while a missing route below is ESRCH; either way the wanted
  // state holds.
  if (err == 0 || err == ENOENT) return {};
  return fail(sys_error_text("removing the routing rule", err), err);
}

// Reads the rules of all tables and filters them here. An empty list means no such rule; a failed
// dump gives the error and no partial list.
Result<std::vector<UidRule>> list_uid_rules(std::uint32_t table, std::uint8_t protocol) {
  std::vector<UidRule> out;
  int err = rtnl_call(
      RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP,
      [](nlmsghdr* nlh) {
        auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
        frh->family = AF_INET;
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWRULE) return;
        const RuleRow row = parse_rule(nlh);
        if (row.plain && row.from_lo && row.has_uid && row.rule.table == table && row.rule.protocol == protocol)
          out.push_back(row.rule);
      });
  if (err != 0) return fail(sys_error_text("listing the routing rules", err), err);
  return out;
}

Status add_route(std::uint64_t luid, Ipv4Net net, std::uint32_t table) {
  const std::string what = fmt::format("adding route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  RouteKey key = key_of(net);
  int err = rtnl_call(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                      [&](nlmsghdr* nlh) { fill_route(nlh, luid, key, table, true); });
  // The dump runs only after EEXIST. Adding the same route twice on one interface thus succeeds,
  // while the same prefix already on another interface fails with EEXIST.
  if (err == 0 || (err == EEXIST && existing_route_is_on(luid, key, table))) return {};
  return fail(sys_error_text(what, err), err);
}

Status delete_route(std::uint64_t luid, Ipv4Net net, std::uint32_t table) {
  const std::string what = fmt::format("removing route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  int err = rtnl_call(RTM_DELROUTE, NLM_F_REQUEST,
                      [&](nlmsghdr* nlh) { fill_route(nlh, luid, key_of(net), table, false); });
  if (err == 0 || err == ESRCH) return {};
  return fail(sys_error_text(what, err), err);
}

// Lists the table's routes of every type; the last field marks a throw route, which has interface
// 0. Routes with a tos are left out, as add_route and add_throw_route leave it at 0.
Result<std::vector<TableRoute>> list_table_routes(std::uint32_t table) {
  std::vector<TableRoute> out;
  int err = rtnl_call(
      RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP,
      [](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE) return;
        const RouteRow row = parse_route(nlh);
        if (row.table != table || row.tos != 0) return;
        out.push_back(TableRoute{Ipv4Net{Ipv4{ntohl(row.key.dst_be)}, row.key.prefix}, row.oif, row.type == RTN_THROW});
      });
  if (err != 0) return fail(sys_error_text("listing the routes", err), err);
  return out;
}

Status add_throw_route(Ipv4Net net, std::uint32_t table) {
  const std::string what = fmt::format("adding throw route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  int err = rtnl_call(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                      [&](nlmsghdr* nlh) { fill_throw(nlh, key_of(net), table, true); });
  if (err == 0 || err == EEXIST) return {};
  return fail(sys_error_text(what, err), err);
}

Status delete_throw_route(Ipv4Net net, std::uint32_t table) {
  const std::string what = fmt::format("removing throw route {}", net.text());
  if (net.prefix > 32) return fail(sys_error_text(what, EINVAL), EINVAL);
  int err = rtnl_call(RTM_DELROUTE, NLM_F_REQUEST, [&](nlmsghdr* nlh) { fill_throw(nlh, key_of(net), table, false); });
  if (err == 0 || err == ESRCH) return {};
  return fail(sys_error_text(what, err), err);
}

// Asks the kernel to route one address instead of dumping tables, so the routing rules are applied
// too. With a uid, the rules add_uid_rule made for that user take part. A failed lookup and an
// answer without an interface both give no value.
std::optional<std::uint64_t> best_route_luid(Ipv4 dst, std::optional<std::uint32_t> uid) {
  std::optional<std::uint64_t> oif;
  int err = rtnl_call(
      RTM_GETROUTE, NLM_F_REQUEST,
      [&](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
        rtm->rtm_dst_len = 32;
        mnl_attr_put_u32(nlh, RTA_DST, htonl(dst.value));
        if (uid) mnl_attr_put_u32(nlh, RTA_UID, *uid);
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
