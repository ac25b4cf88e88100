#pragma once
// A netlink socket (rtnetlink or sock_diag) speaking one request at a time. Internal to
// the platform layer.
#include <libmnl/libmnl.h>

#include <functional>
#include <vector>

#include "core/result.h"

namespace trelvo {

class Netlink {
 public:
  // Error code errno.
  static Result<Netlink> open(int bus);

  Netlink() = default;
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&& o) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  // A message header in the request buffer, with a fresh sequence number.
  nlmsghdr* begin(std::uint16_t type, std::uint16_t flags);
  // Sends the message begun last and hands every reply message to cb until the kernel's
  // acknowledgement or end of dump. Returns 0 or the errno the kernel (or the socket) gave.
  int run(const std::function<void(const nlmsghdr*)>& cb = {});

 private:
  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  unsigned seq_ = 0;
  std::vector<char> buf_;
};

// Every attribute after the fixed header of `offset` bytes, or inside a nested one.
void for_each_attr(const nlmsghdr* nlh, unsigned offset, const std::function<void(const nlattr*)>& fn);
void for_each_nested(const nlattr* nest, const std::function<void(const nlattr*)>& fn);

// Runs one request on a fresh rtnetlink socket; 0 or errno.
int rtnl_call(std::uint16_t type, std::uint16_t flags,
              const std::function<void(nlmsghdr*)>& fill,
              const std::function<void(const nlmsghdr*)>& cb = {});

}  // namespace trelvo
