#pragma once
// The tunnel's network device behind a small interface, so the packet threads can run
// against the TUN device of the system or, in tests, against packets in memory.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

inline constexpr const char* tunnel_adapter_name = "TrelvoHQ";

class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  virtual std::uint64_t luid() const = 0;
  // Gives the device its address and brings it up; an address already there is success.
  virtual Status set_address(Ipv4 address, std::uint8_t prefix) = 0;
  // Sets the MTU and returns the one the system reports afterwards.
  virtual Result<std::uint32_t> set_mtu(std::uint32_t mtu) = 0;
  // Waits for the next packet; fails for good once wake() was called.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // The next packet if one is queued, else the error EAGAIN at once.
  virtual Result<std::size_t> try_read(std::span<std::uint8_t>) { return fail("no packet queued", EAGAIN); }
  virtual Status write(std::span<const std::uint8_t> packet) = 0;
  virtual void wake() = 0;
};

// Stands where the driver library stands on other systems: it makes devices.
class TunnelDriver {
 public:
  virtual ~TunnelDriver() = default;
  virtual Result<std::unique_ptr<TunnelDevice>> create(const std::string& name) = 0;
  // An interface of that name left by an earlier run, and its removal.
  virtual bool exists(const std::string& name) = 0;
  virtual Status remove(const std::string& name) = 0;
  // A live process holding the interface of that name (only it keeps the device alive).
  virtual std::optional<std::uint32_t> holder(const std::string&) { return std::nullopt; }
  // The driver's version as shown in the support report; none when there is none.
  virtual std::optional<std::string> version() { return std::nullopt; }
};

// The system's TUN driver, once /dev/net/tun is known to open.
Result<std::shared_ptr<TunnelDriver>> load_wintun();

// Removes a leftover "TrelvoHQ" interface with a warning; never fails. An interface that
// a live process holds is a running tunnel and is left alone.
void remove_leftover_adapter(TunnelDriver& driver);

// "Linux TUN, kernel {release}" for the system's driver.
std::optional<std::string> wintun_driver_version(TunnelDriver& driver);

}  // namespace trelvo
