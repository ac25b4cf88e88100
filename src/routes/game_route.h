#pragma once
// Game routes: one IPv4 network sent into the tunnel, and the one rule set for route texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace trelvo {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

struct GameRoute {
  Ipv4Bytes addr{};
  std::uint8_t prefix = 0;

  std::uint32_t mask() const;
  std::uint32_t network() const;
  std::uint32_t last() const;
  bool contains(const GameRoute& other) const;
  bool contains_address(std::uint32_t address) const;
  // The stored address as given, slash, prefix: "1.2.3.0/24".
  std::string text() const;

  bool operator==(const GameRoute&) const = default;
};

std::uint32_t ipv4_to_u32(const Ipv4Bytes& a);
Ipv4Bytes ipv4_from_u32(std::uint32_t v);
std::string ipv4_text(const Ipv4Bytes& a);

// A strict dotted quad: four decimal octets 0 to 255, no leading zeros, nothing else.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);

// True when the network address lies in a private, local or reserved range.
bool is_reserved_network(std::uint32_t network);

// One route text to a route with cleared host bits, or one of the four refusal texts.
Result<GameRoute> parse_route_cidr(std::string_view text);

// Sorted by network, without duplicates and without routes another one contains.
std::vector<GameRoute> normalize_routes(std::vector<GameRoute> routes);

// The /24 around one game-server address, or none when that network is refused.
std::optional<GameRoute> validate_route_entry(const Ipv4Bytes& address);

// The new routes worth adding to a live session, in their given order: none that an
// installed route contains, none that holds the relay's own address.
std::vector<GameRoute> drop_covered_routes(const std::vector<GameRoute>& fresh,
                                           const std::vector<GameRoute>& installed,
                                           std::optional<Ipv4Bytes> relay);

}  // namespace trelvo
