#pragma once
// Address values shared by the platform layer and its callers.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

// An IPv4 address in host byte order: 1.2.3.4 is 0x01020304.
struct Ipv4 {
  std::uint32_t value = 0;

  static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4{(std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d};
  }
  // Four decimal octets 0..255 joined by dots, no leading zeros, nothing around them.
  static std::optional<Ipv4> parse(std::string_view text);
  std::string text() const;
  std::array<std::uint8_t, 4> octets() const;
  friend constexpr auto operator<=>(const Ipv4&, const Ipv4&) = default;
};

// An IPv4 network: the address as given (not masked) and a prefix length 0..32.
struct Ipv4Net {
  Ipv4 addr;
  std::uint8_t prefix = 32;

  std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }
  Ipv4 network() const { return Ipv4{addr.value & mask()}; }
  Ipv4 last() const { return Ipv4{network().value | ~mask()}; }
  bool contains(Ipv4 a) const { return network() <= a && a <= last(); }
  // "a.b.c.d/n" with the address unchanged.
  std::string text() const;
  friend constexpr auto operator<=>(const Ipv4Net&, const Ipv4Net&) = default;
};

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four, network order
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static SocketAddress from_v4(Ipv4 a, std::uint16_t port);
  static SocketAddress from_v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port,
                               std::uint32_t scope = 0);
  Ipv4 ipv4() const;  // meaningful when !v6
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string text() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "{what} failed (system error {err})".
std::string sys_error_text(std::string_view what, int err);

}  // namespace trelvo
