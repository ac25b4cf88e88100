/*
 * Opens a stream connection under a time limit, then sends and receives on it, keeping errno as
 * the code of each failure. The limits are deadlines on the steady clock, which wait_for turns
 * into a fresh poll time-out on each turn, so signals cannot stretch a wait. The descriptor has
 * one owner: a move leaves -1 behind, and the destructor closes what is left.
 */
#include "platform/tcp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/sockaddr.h"

namespace trelvo {

namespace {
Failure tcp_error(int err) { return fail(errno_text(err), err); }

// Waits for the events until the deadline; 0, or ETIMEDOUT, or the poll error.
int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.3 ms left polls for 1 ms instead of spinning on a zero time-out; a limit of
    // 0 gives ETIMEDOUT without polling.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}
}  // namespace

Result<TcpSocket> TcpSocket::connect(const SocketAddress& remote, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  TcpSocket s;
  s.fd_ = ::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ < 0) return tcp_error(errno);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(remote, ss);
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    if (errno != EINPROGRESS) return tcp_error(errno);
    if (int err = wait_for(s.fd_, POLLOUT, deadline)) return tcp_error(err);
    // Writable can also mean that the attempt failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err) return tcp_error(err);
  }
  // Back to blocking, so send waits for buffer space; recv stays bounded through poll and
  // MSG_DONTWAIT.
  fcntl(s.fd_, F_SETFL, fcntl(s.fd_, F_GETFL) & ~O_NONBLOCK);
  return s;
}

TcpSocket::TcpSocket(TcpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::size_t> TcpSocket::send(std::span<const std::uint8_t> data) const {
  // MSG_NOSIGNAL turns a closed connection into EPIPE instead of a fatal SIGPIPE.
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return tcp_error(errno);
  return std::size_t(n);
}

Result<std::size_t> TcpSocket::recv(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) const {
  if (int err = wait_for(fd_, POLLIN, std::chrono::steady_clock::now() + timeout)) return tcp_error(err);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return tcp_error(errno);
  return std::size_t(n);
}

}  // namespace trelvo
