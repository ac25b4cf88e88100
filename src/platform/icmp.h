#pragma once
// An ICMP echo socket: an unprivileged datagram ping socket where
// net.ipv4.ping_group_range allows it, else a raw socket (needs CAP_NET_RAW).
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

enum class IcmpMode { Auto, Datagram, Raw };

// An echo reply, or an ICMP error (unreachable, time exceeded) about one of our echoes.
struct IcmpMessage {
  bool is_error = false;
  Ipv4 from;
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;   // of the echo (for an error: of the echo it is about)
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;  // echo data (empty for errors)
};

class IcmpSocket {
 public:
  static Result<IcmpSocket> open(IcmpMode mode = IcmpMode::Auto);

  IcmpSocket() = default;
  IcmpSocket(IcmpSocket&& o) noexcept;
  IcmpSocket& operator=(IcmpSocket&& o) noexcept;
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;
  ~IcmpSocket();

  bool is_open() const { return fd_ >= 0; }
  bool raw() const { return raw_; }
  // The identifier our echoes carry (the kernel's choice on a datagram socket).
  std::uint16_t identifier() const { return id_; }

  // Sends through that interface alone, whatever the routes say; 0 undoes it.
  Status bind_to_interface(std::uint64_t luid);

  Status send_echo(Ipv4 dst, std::uint16_t seq, std::span<const std::uint8_t> payload);
  // The next echo reply or error that carries our identifier, waiting until the deadline
  // (error code ETIMEDOUT). Replies to other sequences are returned too: matching the
  // sequence is the caller's.
  Result<IcmpMessage> receive(std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  int fd_ = -1;
  bool raw_ = false;
  std::uint16_t id_ = 0;
};

}  // namespace trelvo
