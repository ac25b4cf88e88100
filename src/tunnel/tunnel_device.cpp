/*
 * Backs the TunnelDevice and TunnelDriver interfaces with the kernel's TUN device. load_wintun
 * checks that TUN is available and hands out a driver; the driver creates devices, and each device
 * passes packet reads and writes to the TunDevice it owns. remove_leftover_adapter uses only the
 * driver interface, so it works with other drivers too; start_tunnel calls it before create.
 */
#include "tunnel/tunnel_device.h"

#include <errno.h>

#include <cstring>

#include "core/log.h"
#include "platform/sys.h"
#include "platform/tun.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::tunnel";

class SystemTunDevice final : public TunnelDevice {
 public:
  explicit SystemTunDevice(TunDevice dev) : dev_(std::move(dev)) {}
  std::uint64_t luid() const override { return dev_.luid(); }
  // Two steps in one: the address goes on before the interface is brought up, so callers need no
  // separate call for that.
  Status set_address(Ipv4 address, std::uint8_t prefix) override {
    TRELVO_TRY(dev_.set_address(address, prefix));
    return dev_.set_up();
  }
  // The result can differ from the requested mtu; start_tunnel logs the difference and keeps the
  // returned value.
  Result<std::uint32_t> set_mtu(std::uint32_t mtu) override { return set_interface_mtu(dev_.luid(), mtu); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return dev_.read(buffer); }
  Result<std::size_t> try_read(std::span<std::uint8_t> buffer) override { return dev_.try_read(buffer); }
  Status write(std::span<const std::uint8_t> packet) override { return dev_.write(packet); }
  void wake() override { dev_.wake(); }

 private:
  TunDevice dev_;
};

class SystemTunDriver final : public TunnelDriver {
 public:
  Result<std::unique_ptr<TunnelDevice>> create(const std::string& name) override {
    auto dev = TunDevice::create(name);
    if (!dev) return fail(dev.error());
    return std::unique_ptr<TunnelDevice>(std::make_unique<SystemTunDevice>(std::move(*dev)));
  }
  bool exists(const std::string& name) override { return find_interface(name).has_value(); }
  Status remove(const std::string& name) override { return delete_interface(name); }
  std::optional<std::uint32_t> holder(const std::string& name) override { return tun_holder(name); }
  std::optional<std::string> version() override {
    // An empty release string counts as no version, so the report gets no half-finished text.
    auto release = kernel_release();
    if (release.empty()) return std::nullopt;
    return fmt::format("Linux TUN, kernel {}", release);
  }
};

}  // namespace

Result<std::shared_ptr<TunnelDriver>> load_wintun() {
  // There is no driver library to search for: the kernel's TUN device is the one place.
  log_info(target, "looking for the TUN device at /dev/net/tun");
  // ENOENT and ENODEV get an instruction the user can follow; other codes are reported with the
  // system's text and number.
  if (auto r = tun_available(); !r) {
    if (r.error().code == ENOENT || r.error().code == ENODEV)
      return fail("/dev/net/tun not found. Load the tun kernel module (modprobe tun) and try again.");
    return fail(fmt::format("loading /dev/net/tun: {} (system error {})", std::strerror(r.error().code),
                            r.error().code));
  }
  log_info(target, "using the kernel's TUN device");
  return std::shared_ptr<TunnelDriver>(std::make_shared<SystemTunDriver>());
}

void remove_leftover_adapter(TunnelDriver& driver) {
  if (!driver.exists(tunnel_adapter_name)) return;
  // The holder is asked before anything is removed, because deleting the interface would cut off
  // the process using it.
  if (auto pid = driver.holder(tunnel_adapter_name)) {
    log_warn(target, "a tunnel is in use: process {} holds the {} adapter; leaving it alone", *pid,
             tunnel_adapter_name);
    return;
  }
  log_warn(target, "removing leftover {} adapter", tunnel_adapter_name);
  // A failed removal is only logged at debug level and nothing is returned, so a caller that needs
  // the name free has to ask the driver again.
  if (auto r = driver.remove(tunnel_adapter_name); !r) log_debug(target, "remove leftover: {}", r.error().message);
}

std::optional<std::string> wintun_driver_version(TunnelDriver& driver) { return driver.version(); }

}  // namespace trelvo
