#include "tunnel/udp_paths.h"

#include <errno.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include "platform/sys.h"

namespace trelvo {
namespace {

// Receive waits in the tunnel are driven by poll; this only bounds a stray blocking read.
constexpr std::chrono::milliseconds path_recv_timeout{100};

}  // namespace

MultipathHeader multipath_header(const std::array<std::uint8_t, 8>& session_id) {
  MultipathHeader h{'D', 'W', 'M', '1'};
  std::memcpy(h.data() + 4, session_id.data(), session_id.size());
  return h;
}

Result<UdpPaths> open_paths(std::span<const SocketAddress> relays, std::optional<MultipathHeader> header) {
  UdpPaths p;
  for (const auto& relay : relays) {
    auto s = UdpSocket::open(relay.v6);
    if (!s) return fail(s.error());
    TRELVO_TRY(s->connect(relay));
    (void)s->set_recv_timeout(path_recv_timeout);
    p.fds.push_back(s->fd());
    p.sockets.push_back(std::move(*s));
    p.ports.push_back(relay.port);
  }
  p.path_received = std::vector<std::atomic<std::uint64_t>>(relays.size());
  p.path_lost = std::vector<std::atomic<std::uint64_t>>(relays.size());
  p.multipath = header.has_value();
  if (header) p.header = *header;
  return p;
}

Result<UdpPaths> open_multipath_paths(const SocketAddress& relay, std::span<const std::uint16_t> ports) {
  if (sodium_init() < 0) return fail("the random source is not available");
  std::array<std::uint8_t, 8> id;
  randombytes_buf(id.data(), id.size());
  std::vector<SocketAddress> relays;
  for (auto port : ports) {
    auto a = relay;
    a.port = port;
    relays.push_back(a);
  }
  return open_paths(relays, multipath_header(id));
}

Status send_on_paths(const UdpPaths& paths, std::span<const std::uint8_t> datagram) {
  const std::size_t total = datagram.size() + (paths.multipath ? multipath_header_size : 0);
  if (total > std::size_t(std::numeric_limits<std::int32_t>::max()))
    return fail(fmt::format("{} (system error {})", std::strerror(EMSGSIZE), EMSGSIZE), EMSGSIZE);
  if (!paths.multipath) {
    if (paths.sockets.empty()) return fail("no path");
    auto r = paths.sockets.front().send(datagram);
    if (!r) return fail(r.error());
    return {};
  }
  // One buffer per sending thread, so the hot path does not allocate.
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(total);
  std::memcpy(buffer.data(), paths.header.data(), multipath_header_size);
  if (!datagram.empty()) std::memcpy(buffer.data() + multipath_header_size, datagram.data(), datagram.size());
  Status result = fail("no path");
  for (const auto& s : paths.sockets) {
    auto r = s.send(buffer);
    if (r)
      result = {};
    else if (!result)
      result = fail(r.error());
  }
  return result;
}

std::vector<std::size_t> wait_paths_readable(const UdpPaths& paths, int timeout_ms) {
  return poll_readable(paths.fds, timeout_ms);
}

}  // namespace trelvo
