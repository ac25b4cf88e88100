#pragma once
// The tunnel network device: a non-persistent TUN interface (IFF_TUN | IFF_NO_PI) that
// vanishes, with its routes, when the device is closed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

// Checks that /dev/net/tun can be opened.
Status tun_available();

class TunDevice {
 public:
  // Creates the interface (IPv6 off on it). Fails when the name is taken.
  static Result<TunDevice> create(const std::string& name);

  TunDevice() = default;
  TunDevice(TunDevice&& o) noexcept;
  TunDevice& operator=(TunDevice&& o) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  std::uint64_t luid() const { return index_; }

  // RTM_NEWADDR; an address that is already there is success.
  Status set_address(Ipv4 addr, std::uint8_t prefix);
  Status set_up();

  // Waits for one packet. Error code ETIMEDOUT after timeout_ms (negative waits forever),
  // ECANCELED once wake() was called; the packet length otherwise.
  Result<std::size_t> read(std::span<std::uint8_t> buf, int timeout_ms = -1);
  // One packet if one is queued, else EAGAIN at once: a busy reader skips the wait.
  Result<std::size_t> try_read(std::span<std::uint8_t> buf);
  // Hands one IP packet to the kernel.
  Status write(std::span<const std::uint8_t> packet);
  // Wakes every blocked and future read with ECANCELED. Safe from any thread.
  void wake();
  // Closes the device, which removes the interface.
  void close();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  std::string name_;
  std::uint64_t index_ = 0;
};

// The index of the interface with this name, none when there is none.
std::optional<std::uint64_t> find_interface(const std::string& name);
// Deletes an interface left by another process (RTM_DELLINK); absent is success.
Status delete_interface(const std::string& name);

}  // namespace trelvo
