/*
 * Declares the link calls that address an interface by its kernel index; parse_link turns one
 * netlink message into the LinkInfo that both get_link and list_links hand back.
 */
#pragma once
// Interface helpers shared inside the platform layer.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/net.h"

struct nlmsghdr;

namespace trelvo {

struct LinkInfo {
  std::uint64_t index = 0;
  std::string name;
  std::string kind;
  std::uint32_t mtu = 0;
  unsigned flags = 0;
  bool up = false;
};

LinkInfo parse_link(const nlmsghdr* nlh);
Result<LinkInfo> get_link(std::uint64_t index);
std::vector<LinkInfo> list_links();
Status set_link_up(std::uint64_t index);
Status add_address(std::uint64_t index, Ipv4 addr, std::uint8_t prefix);

}  // namespace trelvo
