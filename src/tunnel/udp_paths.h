#pragma once
// The UDP paths of one tunnel: one connected socket for plain WireGuard, or one per
// relay port with multipath, where every datagram goes out once on each path behind a
// 12-byte header ("DWM1" and the tunnel's 8-byte session id).
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "platform/net.h"
#include "platform/udp.h"

namespace trelvo {

inline constexpr std::size_t multipath_header_size = 12;
using MultipathHeader = std::array<std::uint8_t, multipath_header_size>;

MultipathHeader multipath_header(const std::array<std::uint8_t, 8>& session_id);

struct UdpPaths {
  std::vector<UdpSocket> sockets;
  std::vector<std::uint16_t> ports;
  std::vector<std::atomic<std::uint64_t>> path_received;
  std::vector<std::atomic<std::uint64_t>> path_lost;
  bool multipath = false;
  MultipathHeader header{};
  std::vector<int> fds;  // the sockets' descriptors, for one poll over all paths
};

// One socket per address, bound to an ephemeral port and connected; multipath exactly
// when a header is given. The first failure closes what was opened and is returned.
Result<UdpPaths> open_paths(std::span<const SocketAddress> relays, std::optional<MultipathHeader> header);
// The relay's address on each port, in order, under a freshly drawn session id.
Result<UdpPaths> open_multipath_paths(const SocketAddress& relay, std::span<const std::uint16_t> ports);

// Plain: the first socket's result. Multipath: success when any path took the copy,
// else the last path's error ("no path" without paths).
Status send_on_paths(const UdpPaths& paths, std::span<const std::uint8_t> datagram);

// Datagrams gathered by tun-out for one send: a byte arena and where each one lies.
class DatagramBatch {
 public:
  static constexpr std::size_t max_datagrams = udp_max_segments;
  static constexpr std::size_t max_datagram = 65'600;

  DatagramBatch();
  // Room for the next datagram, always max_datagram bytes; full() says when to send first.
  std::span<std::uint8_t> room();
  // The first n bytes of the last room() hold the next datagram.
  void push(std::size_t n);
  bool full() const;
  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const;
  void clear() { ends_.clear(); }

 private:
  friend void send_batch_on_paths(const UdpPaths& paths, DatagramBatch& batch);
  std::vector<std::uint8_t> arena_;
  std::vector<std::size_t> ends_;
  // Scratch for the messages of one send, kept to avoid allocating per batch.
  std::vector<std::span<const std::uint8_t>> parts_;
  std::vector<UdpMessage> messages_;
  std::vector<std::size_t> firsts_;
  bool segmentation_ = true;  // off once the kernel refused a segmented send
};

// Sends each datagram of the batch as send_on_paths would, a run of equal sizes as one
// segmented message per path, and empties the batch. A failed send loses its datagrams.
void send_batch_on_paths(const UdpPaths& paths, DatagramBatch& batch);

// Positions of the paths with data or an error waiting; empty after the time-out.
std::vector<std::size_t> wait_paths_readable(const UdpPaths& paths, int timeout_ms);

}  // namespace trelvo
