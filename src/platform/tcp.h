#pragma once
// A TCP connection that closes when dropped, for reachability and timing checks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

class TcpSocket {
 public:
  // Connects within the time-out (error code ETIMEDOUT after it).
  static Result<TcpSocket> connect(const SocketAddress& remote, std::chrono::milliseconds timeout);

  TcpSocket() = default;
  TcpSocket(TcpSocket&& o) noexcept;
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  int fd() const { return fd_; }
  Result<std::size_t> send(std::span<const std::uint8_t> data) const;
  // 0 when the peer closed; ETIMEDOUT after the time-out.
  Result<std::size_t> recv(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace trelvo
