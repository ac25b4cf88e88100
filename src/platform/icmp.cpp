/*
 * Sends ICMP echoes over IPv4 and reads back the replies and errors that concern them. Opening
 * picks a datagram or a raw socket and fixes the identifier that later tells our messages from
 * others. receive polls the socket and hands it to one of three readers, since a raw packet, a
 * datagram and a queued error are laid out differently. Each yields the same IcmpMessage, which is
 * returned only if its identifier matches.
 */
#include "platform/icmp.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/sockaddr.h"

namespace trelvo {

namespace {

constexpr std::uint8_t kEchoReply = 0, kUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

// The Internet checksum: 16-bit big-endian words are added, carries folded back in, and the result
// inverted. An odd last byte counts as the high half of a word. The checksum field must be zero
// meanwhile. For an empty echo with id 0x1234 and seq 1, 0x0800 + 0x1234 + 0x0001 = 0x1a35, which
// gives 0xe5ca.
std::uint16_t checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
  if (data.size() % 2) sum += std::uint32_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

Failure icmp_error(int err) { return fail(errno_text(err), err); }

Result<int> open_datagram(std::uint16_t& id) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return icmp_error(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  int on = 1;
  // Binding to port 0 lets the kernel choose the echo identifier, which getsockname then reports
  // as the port. Without IP_RECVERR no ICMP errors would reach the queue that read_error_queue
  // reads.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0 ||
      setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return icmp_error(err);
  }
  id = ntohs(a.sin_port);
  return fd;
}

Result<int> open_raw(std::uint16_t& id) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return icmp_error(errno);
  // Every raw ICMP socket sees every ICMP packet; keep only the types we read.
  icmp_filter filter{~((1u << kEchoReply) | (1u << kUnreachable) | (1u << kTimeExceeded))};
  // A set bit blocks that type, hence the inverted mask. The result can be ignored, as parse_icmp
  // drops other types anyway.
  setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = std::uint16_t(getpid());
  return fd;
}

// An ICMP message as it starts after any IP header: echo reply or an error about our echo.
std::optional<IcmpMessage> parse_icmp(std::span<const std::uint8_t> m, Ipv4 from) {
  if (m.size() < 8) return std::nullopt;
  IcmpMessage msg;
  msg.from = from;
  msg.type = m[0];
  msg.code = m[1];
  if (msg.type == kEchoReply) {
    msg.id = be16(&m[4]);
    msg.seq = be16(&m[6]);
    msg.payload.assign(m.begin() + 8, m.end());
    return msg;
  }
  if (msg.type != kUnreachable && msg.type != kTimeExceeded) return std::nullopt;
  // The error quotes the IP header and the first 8 bytes of the echo it is about.
  auto inner = m.subspan(8);
  if (inner.size() < 20) return std::nullopt;
  // The low four bits give the header length in 32-bit words: 5 means 20 bytes, and more means IP
  // options that must be skipped to reach the quoted echo.
  std::size_t ihl = std::size_t(inner[0] & 0x0f) * 4;
  if (ihl < 20 || inner.size() < ihl + 8 || inner[9] != IPPROTO_ICMP || inner[ihl] != kEchoRequest)
    return std::nullopt;
  msg.is_error = true;
  msg.id = be16(&inner[ihl + 4]);
  msg.seq = be16(&inner[ihl + 6]);
  return msg;
}

// A raw IPv4 socket delivers the IP header too, so it is measured and cut off before parsing; a
// datagram ping socket delivers the ICMP message alone.
std::optional<IcmpMessage> read_raw(int fd) {
  std::uint8_t buf[1600];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 20) return std::nullopt;
  std::size_t ihl = std::size_t(buf[0] & 0x0f) * 4;
  if (ihl < 20 || std::size_t(n) < ihl) return std::nullopt;
  return parse_icmp(std::span<const std::uint8_t>(buf + ihl, std::size_t(n) - ihl), from_sockaddr(ss).ipv4());
}

std::optional<IcmpMessage> read_datagram(int fd) {
  std::uint8_t buf[1600];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  return parse_icmp(std::span<const std::uint8_t>(buf, std::size_t(n)), from_sockaddr(ss).ipv4());
}

// An ICMP error queued on a datagram ping socket (IP_RECVERR): its payload is our echo.
std::optional<IcmpMessage> read_error_queue(int fd) {
  std::uint8_t data[1600];
  alignas(cmsghdr) char control[512];
  sockaddr_storage ss{};
  iovec iov{data, sizeof data};
  msghdr mh{};
  mh.msg_name = &ss;
  mh.msg_namelen = sizeof ss;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 8) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    // Errors of another origin, such as those raised locally, carry no ICMP type and code to
    // report.
    if (ee->ee_origin != SO_EE_ORIGIN_ICMP) return std::nullopt;
    sockaddr_storage off{};
    // The offender is the host that sent the error, for instance a router on the way, and not the
    // echo's destination.
    std::memcpy(&off, SO_EE_OFFENDER(ee), sizeof(sockaddr_in));
    IcmpMessage msg;
    msg.is_error = true;
    msg.from = from_sockaddr(off).ipv4();
    msg.type = ee->ee_type;
    msg.code = ee->ee_code;
    msg.id = be16(&data[4]);
    msg.seq = be16(&data[6]);
    return msg;
  }
  return std::nullopt;
}

}  // namespace

Result<IcmpSocket> IcmpSocket::open(IcmpMode mode) {
  IcmpSocket s;
  Result<int> fd = fail("no ICMP socket", EINVAL);
  if (mode != IcmpMode::Raw) fd = open_datagram(s.id_);
  // Auto comes here only after the datagram socket failed, so the error returned then is the raw
  // socket's.
  if (!fd && mode != IcmpMode::Datagram) {
    fd = open_raw(s.id_);
    s.raw_ = true;
  }
  if (!fd) return fail(fd.error());
  s.fd_ = *fd;
  return s;
}

// The source is left with -1, so its destructor cannot close the descriptor that moved here.
IcmpSocket::IcmpSocket(IcmpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), raw_(o.raw_), id_(o.id_) {}

IcmpSocket& IcmpSocket::operator=(IcmpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    raw_ = o.raw_;
    id_ = o.id_;
  }
  return *this;
}

IcmpSocket::~IcmpSocket() { close(); }

Status IcmpSocket::bind_to_interface(std::uint64_t luid) {
  // The luid is taken as the kernel's interface index.
  const int index = static_cast<int>(luid);
  if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
    return fail(sys_error_text("binding the ICMP socket to an interface", errno), errno);
  return {};
}

void IcmpSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status IcmpSocket::send_echo(Ipv4 dst, std::uint16_t seq, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> pkt(8 + payload.size());
  pkt[0] = kEchoRequest;
  pkt[4] = std::uint8_t(id_ >> 8);
  pkt[5] = std::uint8_t(id_);
  pkt[6] = std::uint8_t(seq >> 8);
  pkt[7] = std::uint8_t(seq);
  std::copy(payload.begin(), payload.end(), pkt.begin() + 8);
  // Bytes 2 and 3 are still zero here, as the checksum requires, so it is computed last and then
  // stored. On a datagram socket the kernel sets identifier and checksum itself.
  std::uint16_t sum = checksum(pkt);
  pkt[2] = std::uint8_t(sum >> 8);
  pkt[3] = std::uint8_t(sum);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(SocketAddress::from_v4(dst, 0), ss);
  if (::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return icmp_error(errno);
  return {};
}

Result<IcmpMessage> IcmpSocket::receive(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    // Measured anew on each round against a fixed deadline, so interrupted waits and foreign
    // messages cannot prolong the call. A deadline already past gives ETIMEDOUT without a look at
    // the socket.
    auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return fail("no ICMP reply in time", ETIMEDOUT);
    pollfd p{fd_, POLLIN, 0};
    // Rounded up: with 0.3 ms left, poll waits 1 ms, where rounding down to 0 would spin until the
    // deadline.
    int r = ::poll(&p, 1, int(ceil<milliseconds>(left).count()));
    if (r < 0 && errno != EINTR) return icmp_error(errno);
    if (r <= 0) continue;
    std::optional<IcmpMessage> msg;
    // poll reports POLLERR without being asked, and on a datagram socket it points to the error
    // queue. A raw socket gets errors as ordinary packets.
    if (raw_) msg = read_raw(fd_);
    else if (p.revents & POLLERR) msg = read_error_queue(fd_);
    else msg = read_datagram(fd_);
    // A raw socket also sees answers to other programs' echoes; those, and messages that did not
    // parse, are dropped and the wait goes on.
    if (msg && msg->id == id_) return std::move(*msg);
  }
}

}  // namespace trelvo
