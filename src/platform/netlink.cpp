/*
 * Sends one netlink request at a time through libmnl and hands the replies to a callback. A
 * request is built in place: begin writes the header at the start of buf_, the caller appends its
 * payload there, and run sends that same buffer, so begin must come before each run. Replies land
 * in a separate buffer and are matched by sequence number and port id. rtnl_call wraps the whole
 * cycle around a socket that lives for one call.
 */
#include "platform/netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <time.h>
#include <unistd.h>

#include <utility>

namespace trelvo {

namespace {
constexpr std::size_t kBufSize = 32768;

int on_message(const nlmsghdr* nlh, void* data) {
  auto* cb = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
  if (*cb) (*cb)(nlh);
  return MNL_CB_OK;
}
}  // namespace

Result<Netlink> Netlink::open(int bus) {
  mnl_socket* nl = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (!nl) return fail("netlink socket", errno);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may overwrite errno.
    int err = errno;
    mnl_socket_close(nl);
    return fail("netlink bind", err);
  }
  Netlink n;
  n.nl_ = nl;
  n.portid_ = mnl_socket_get_portid(nl);
  n.seq_ = unsigned(time(nullptr));
  n.buf_.resize(kBufSize);
  return n;
}

Netlink::Netlink(Netlink&& o) noexcept
    : nl_(std::exchange(o.nl_, nullptr)), portid_(o.portid_), seq_(o.seq_), buf_(std::move(o.buf_)) {}

Netlink& Netlink::operator=(Netlink&& o) noexcept {
  if (this != &o) {
    if (nl_) mnl_socket_close(nl_);
    nl_ = std::exchange(o.nl_, nullptr);
    portid_ = o.portid_;
    seq_ = o.seq_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Netlink::~Netlink() {
  if (nl_) mnl_socket_close(nl_);
}

// NLM_F_DUMP is two bits, so the test compares the whole mask: a request carrying just one of them
// still counts as plain and gets NLM_F_ACK.
nlmsghdr* Netlink::begin(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  // Without an acknowledgement a plain request's end could not be told apart.
  nlh->nlmsg_flags = (flags & NLM_F_DUMP) == NLM_F_DUMP ? flags : flags | NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  return nlh;
}

int Netlink::run(const std::function<void(const nlmsghdr*)>& cb) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
  unsigned seq = nlh->nlmsg_seq;
  std::vector<char> rx(kBufSize);
  // A dump can span several datagrams: MNL_CB_OK means read on, while the end of a dump or an
  // acknowledgement without error gives MNL_CB_STOP.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, rx.data(), rx.size());
    // EIO stands in for an unset errno, since returning 0 would read as success.
    if (n < 0) return errno == 0 ? EIO : errno;
    int r = mnl_cb_run(rx.data(), std::size_t(n), seq, portid_, on_message,
                       const_cast<std::function<void(const nlmsghdr*)>*>(&cb));
    if (r == MNL_CB_ERROR) return errno == 0 ? EIO : errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

namespace {
int on_attr(const nlattr* attr, void* data) {
  (*static_cast<const std::function<void(const nlattr*)>*>(data))(attr);
  return MNL_CB_OK;
}
}  // namespace

void for_each_attr(const nlmsghdr* nlh, unsigned offset, const std::function<void(const nlattr*)>& fn) {
  mnl_attr_parse(nlh, offset, on_attr, const_cast<std::function<void(const nlattr*)>*>(&fn));
}

void for_each_nested(const nlattr* nest, const std::function<void(const nlattr*)>& fn) {
  mnl_attr_parse_nested(nest, on_attr, const_cast<std::function<void(const nlattr*)>*>(&fn));
}

// If the socket cannot be opened, neither fill nor cb is called.
int rtnl_call(std::uint16_t type, std::uint16_t flags, const std::function<void(nlmsghdr*)>& fill,
              const std::function<void(const nlmsghdr*)>& cb) {
  auto nl = Netlink::open(NETLINK_ROUTE);
  if (!nl) return nl.error().code;
  nlmsghdr* nlh = nl->begin(type, flags);
  fill(nlh);
  return nl->run(cb);
}

}  // namespace trelvo
