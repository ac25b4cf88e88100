/*
 * Creates a TUN interface and moves raw IP packets between it and the caller, one packet per read
 * or write. After create, set_address and set_up bring the interface into service through its
 * index. The packet descriptor is non-blocking, so read waits in poll, where a second descriptor,
 * an eventfd, lets another thread interrupt it. Closing the packet descriptor ends the interface,
 * so a TunDevice has one owner and a move hands over both descriptors.
 */
#include "platform/tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/links.h"
#include "platform/sockaddr.h"

namespace trelvo {

namespace {

Failure tun_error(std::string_view what, int err) { return fail(fmt::format("{}: {}", what, errno_text(err)), err); }

// Best effort: a kernel without IPv6 has nothing to turn off.
void disable_ipv6(const std::string& name) {
  std::string path = fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, "1", 1);
  ::close(fd);
}

// The kernel's default queue of 500 packets loses most of a game's burst before the
// reader wakes; this one holds 5,000 back-to-back datagrams with room to spare.
constexpr int tun_queue_length = 10'000;

// The socket carries no traffic: it is just a handle for the interface ioctl. The zeroed ifr and
// the copy of at most IFNAMSIZ - 1 (15) bytes keep the name terminated. A failure leaves the
// kernel's queue length in place.
void set_queue_length(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq ifr{};
  memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  ifr.ifr_qlen = tun_queue_length;
  (void)ioctl(fd, SIOCSIFTXQLEN, &ifr);
  ::close(fd);
}

}  // namespace

Status tun_available() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return tun_error("opening /dev/net/tun", errno);
  ::close(fd);
  return {};
}

Result<TunDevice> TunDevice::create(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail(fmt::format("bad interface name \"{}\"", name), EINVAL);
  // TUNSETIFF can attach to an existing idle TUN interface instead of refusing it, so a taken name
  // is turned away beforehand.
  if (find_interface(name)) return tun_error(fmt::format("creating {}", name), EEXIST);
  // From here an early return destroys dev, which closes the descriptors opened so far and with
  // them the interface.
  TunDevice dev;
  dev.fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (dev.fd_ < 0) return tun_error("opening /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(dev.fd_, TUNSETIFF, &ifr) < 0) return tun_error(fmt::format("creating {}", name), errno);
  // Non-persistent: the interface and its routes go with the last descriptor.
  ioctl(dev.fd_, TUNSETPERSIST, 0);
  // The kernel writes back the name it chose: "tun%d" may come back as "tun0".
  dev.name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  dev.wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dev.wake_fd_ < 0) return tun_error("eventfd", errno);
  auto index = find_interface(dev.name_);
  if (!index) return tun_error(fmt::format("finding {}", dev.name_), ENODEV);
  dev.index_ = *index;
  disable_ipv6(dev.name_);
  set_queue_length(dev.name_);
  return dev;
}

TunDevice::TunDevice(TunDevice&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      wake_fd_(std::exchange(o.wake_fd_, -1)),
      name_(std::move(o.name_)),
      index_(std::exchange(o.index_, 0)) {}

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    wake_fd_ = std::exchange(o.wake_fd_, -1);
    name_ = std::move(o.name_);
    index_ = std::exchange(o.index_, 0);
  }
  return *this;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (wake_fd_ >= 0) ::close(std::exchange(wake_fd_, -1));
}

Status TunDevice::set_address(Ipv4 addr, std::uint8_t prefix) { return add_address(index_, addr, prefix); }

Status TunDevice::set_up() { return set_link_up(index_); }

Result<std::size_t> TunDevice::read(std::span<std::uint8_t> buf, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return tun_error("poll", errno);
    // Tested before the time-out and the packet, so a wake wins over queued traffic. The eventfd
    // is never drained, so it stays readable and later reads end here too.
    if (fds[1].revents) return fail("tun device shut down", ECANCELED);
    if (r == 0) return fail("tun read timed out", ETIMEDOUT);
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::size_t(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    return tun_error("tun read", errno);
  }
}

// Skips poll and so does not see wake(): a loop over try_read has to go back to read to learn of
// ECANCELED.
Result<std::size_t> TunDevice::try_read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return fail("no packet queued", EAGAIN);
    return tun_error("tun read", errno);
  }
}

Status TunDevice::write(std::span<const std::uint8_t> packet) {
  ssize_t n = ::write(fd_, packet.data(), packet.size());
  if (n < 0) return tun_error("tun write", errno);
  return {};
}

void TunDevice::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  // If the counter is full the write fails with EAGAIN, but then the eventfd is readable already
  // and the wake still holds.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace trelvo
