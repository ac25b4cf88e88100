/*
 * Sends and receives datagrams singly or in batches, and supplies the error wording and the
 * time-out test around them. A receive with a time-out argument waits in poll and then reads
 * without blocking; the plain recv blocks as long as the socket's own setting allows; recv_waiting
 * does not wait. send and send_messages rely on an earlier connect, while send_to names its peer.
 * The batch calls keep their kernel headers in per-thread vectors, so memory is reused between
 * calls and not shared between threads.
 */
#include "platform/udp.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/sockaddr.h"

namespace trelvo {

namespace {
Failure sock_error(int err) { return fail(errno_text(err), err); }

// Waits for readability; false with errno set on time-out (ETIMEDOUT) or failure.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounds down and stops at 0, so poll runs at least once: a time-out of 0 still picks up a
    // datagram already queued, and a signal with 0.6 ms left leads to one last look.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) {
      // poll leaves errno alone on a time-out, and the callers build their error from errno.
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}
}  // namespace

std::string errno_text(int err) { return fmt::format("{} (system error {})", strerror(err), err); }

// Covers both ways of waiting: SO_RCVTIMEO expires with EAGAIN, wait_readable with ETIMEDOUT.
bool is_timeout(const Error& e) { return e.code == EAGAIN || e.code == EWOULDBLOCK || e.code == ETIMEDOUT; }

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  int fd = ::socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sock_error(errno);
  // Owned before the bind, so a failed bind closes the descriptor.
  UdpSocket s(fd);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return sock_error(errno);
  return s;
}

Result<UdpSocket> UdpSocket::open(bool v6) {
  return bind(v6 ? SocketAddress::from_v6({}, 0) : SocketAddress::from_v4(Ipv4{}, 0));
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Sends nothing: it fixes the peer for send and keeps datagrams from other addresses out.
Status UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(remote, ss);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) < 0) return sock_error(errno);
  return {};
}

Status UdpSocket::set_recv_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return sock_error(errno);
  return {};
}

namespace {
// As root the system's ceiling (net.core.rmem_max / wmem_max) does not apply.
void set_buffer(int fd, int forced, int plain, int bytes) {
  // The forced option needs CAP_NET_ADMIN; without it the plain one applies, silently capped at
  // the ceiling.
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) return;
  (void)setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}
int get_buffer(int fd, int option) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, option, &bytes, &len) != 0) return 0;
  return bytes;
}
}  // namespace

void UdpSocket::set_buffers(int receive_bytes, int send_bytes) {
  set_buffer(fd_, SO_RCVBUFFORCE, SO_RCVBUF, receive_bytes);
  set_buffer(fd_, SO_SNDBUFFORCE, SO_SNDBUF, send_bytes);
}

int UdpSocket::receive_buffer() const { return get_buffer(fd_, SO_RCVBUF); }
int UdpSocket::send_buffer() const { return get_buffer(fd_, SO_SNDBUF); }

Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return sock_error(errno);
  return from_sockaddr(ss);
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> data) const {
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return sock_error(errno);
  return std::size_t(n);
}

Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
  ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return sock_error(errno);
  return std::size_t(n);
}

namespace {

// The kernel's scratch for one batch send, kept per thread so the hot path does not allocate.
struct SendScratch {
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
};

// Attaches the size as a UDP_SEGMENT control message. CMSG_FIRSTHDR gives null while
// msg_controllen is too small, so pointer and length are set first.
void set_segment_size(msghdr& h, std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>& control, std::uint16_t size) {
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof size);
  memcpy(CMSG_DATA(c), &size, sizeof size);
}

}  // namespace

Result<std::size_t> UdpSocket::send_messages(std::span<const UdpMessage> messages) const {
  thread_local SendScratch k;
  std::size_t parts = 0;
  for (const auto& m : messages) {
    // Refused before anything is sent, so one message with too many parts stops the whole batch.
    if (m.parts.size() > IOV_MAX) return sock_error(EMSGSIZE);
    parts += m.parts.size();
  }
  // The three vectors reach full size before pointers into them are taken, since growth would move
  // them. With messages of 2 and 3 parts, iovecs holds 5 entries and the second header starts at
  // entry 2. assign also clears control pointers left by the previous batch.
  k.headers.assign(messages.size(), mmsghdr{});
  k.iovecs.resize(parts);
  k.controls.resize(messages.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    msghdr& h = k.headers[i].msg_hdr;
    h.msg_iov = k.iovecs.data() + at;
    h.msg_iovlen = messages[i].parts.size();
    for (auto part : messages[i].parts)
      k.iovecs[at++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
    if (messages[i].segment_size) set_segment_size(h, k.controls[i], messages[i].segment_size);
  }
  std::size_t sent = 0;
  while (sent < messages.size()) {
    // sendmmsg takes at most UIO_MAXIOV (1,024) messages a call: 2,500 go out as 1,024, 1,024 and
    // 452.
    const auto chunk = std::min<std::size_t>(messages.size() - sent, UIO_MAXIOV);
    int n = ::sendmmsg(fd_, k.headers.data() + sent, unsigned(chunk), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sent ? Result<std::size_t>(sent) : sock_error(errno);
    sent += std::size_t(n);
    // A short count means the kernel stopped at the next message, without giving its error here.
    // The caller gets the count and can offer the rest again, where a lasting error comes back
    // with nothing sent.
    if (std::size_t(n) < chunk) break;
  }
  return sent;
}

Result<std::size_t> UdpSocket::recv_waiting(std::span<const std::span<std::uint8_t>> buffers,
                                            std::span<std::size_t> sizes) const {
  thread_local std::vector<mmsghdr> headers;
  thread_local std::vector<iovec> iovecs;
  const auto count = std::min({buffers.size(), sizes.size(), std::size_t(UIO_MAXIOV)});
  // Reset each time because recvmmsg writes lengths and flags back into the headers.
  headers.assign(count, mmsghdr{});
  iovecs.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    iovecs[i] = iovec{buffers[i].data(), buffers[i].size()};
    headers[i].msg_hdr.msg_iov = &iovecs[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(fd_, headers.data(), unsigned(count), MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sock_error(errno);
    // A datagram longer than its buffer is cut, and msg_len is what was stored. Entries of sizes
    // from n on keep their old values.
    for (int i = 0; i < n; ++i) sizes[i] = headers[i].msg_len;
    return std::size_t(n);
  }
}

Result<std::size_t> UdpSocket::recv(std::span<std::uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // 0 is an empty datagram, not a closed peer.
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return sock_error(errno);
  }
}

Result<std::size_t> UdpSocket::recv(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd_, timeout)) return sock_error(errno);
  // The datagram poll saw can be gone, for instance dropped for a bad checksum; MSG_DONTWAIT then
  // gives EAGAIN, which is_timeout accepts, instead of blocking past the time-out.
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return sock_error(errno);
  return std::size_t(n);
}

Result<std::size_t> UdpSocket::recv_from(std::span<std::uint8_t> buf, SocketAddress& from,
                                         std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd_, timeout)) return sock_error(errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return sock_error(errno);
  // Reached only on success, so a failed receive leaves the caller's address as it was.
  from = from_sockaddr(ss);
  return std::size_t(n);
}

}  // namespace trelvo
