#pragma once
// A UDP socket that closes when dropped. Errors carry the system's message and errno.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

// True for the errors a receive time-out gives (EAGAIN, EWOULDBLOCK, ETIMEDOUT).
bool is_timeout(const Error& e);

// One message of a batch send: its bytes in parts, sent back to back. With a segment
// size the kernel cuts the message into datagrams of that size, the last one possibly
// shorter (UDP segmentation offload), so a run of datagrams crosses the stack once.
struct UdpMessage {
  std::span<const std::span<const std::uint8_t>> parts;
  std::uint16_t segment_size = 0;
};

// The most datagrams one segmented message may carry.
inline constexpr std::size_t udp_max_segments = 64;

class UdpSocket {
 public:
  // A socket bound to the address (port 0: an ephemeral port).
  static Result<UdpSocket> bind(const SocketAddress& local);
  // Bound to 0.0.0.0 (or [::] with v6) port 0.
  static Result<UdpSocket> open(bool v6 = false);

  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  Status connect(const SocketAddress& remote);
  // Applies to recv() without a time-out argument; zero means wait forever.
  Status set_recv_timeout(std::chrono::milliseconds timeout);
  Result<SocketAddress> local_address() const;
  // Asks for socket buffers of these sizes, beyond the system's usual ceiling where the
  // process may; best effort. The kernel reports (and grants) twice the bytes asked for.
  void set_buffers(int receive_bytes, int send_bytes);
  int receive_buffer() const;
  int send_buffer() const;

  Result<std::size_t> send(std::span<const std::uint8_t> data) const;
  Result<std::size_t> send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const;
  // Sends the messages in order on the connected socket, many per system call. Returns
  // how many the kernel took before the first failure, or that failure when it took none.
  Result<std::size_t> send_messages(std::span<const UdpMessage> messages) const;
  Result<std::size_t> recv(std::span<std::uint8_t> buf) const;
  Result<std::size_t> recv(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) const;
  Result<std::size_t> recv_from(std::span<std::uint8_t> buf, SocketAddress& from,
                                std::chrono::milliseconds timeout) const;
  // Takes the datagrams already waiting, one per buffer, in one system call without
  // waiting; sizes[i] gets the length of the i-th. EAGAIN when none waits.
  Result<std::size_t> recv_waiting(std::span<const std::span<std::uint8_t>> buffers,
                                   std::span<std::size_t> sizes) const;
  void close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trelvo
