/*
 * Turns route texts into checked IPv4 networks and compares those networks as inclusive ranges of
 * 32-bit numbers in host order. parse_route_cidr is the gate: it parses, refuses short prefixes,
 * clears host bits and refuses reserved ranges, and validate_route_entry goes through it too.
 * normalize_routes and drop_covered_routes then thin out lists using the containment tests.
 */
#include "routes/game_route.h"

#include <algorithm>

#include "core/utf8.h"

namespace trelvo {

namespace {

// Decimal digits only; none of the numbers read here exceeds 255.
std::optional<unsigned> parse_decimal(std::string_view s, bool allow_leading_zero) {
  if (s.empty()) return std::nullopt;
  if (!allow_leading_zero && s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit also keeps a long run of digits from overflowing v.
    if (v > 255) return std::nullopt;
  }
  return v;
}

}  // namespace

std::uint32_t ipv4_to_u32(const Ipv4Bytes& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

Ipv4Bytes ipv4_from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::string ipv4_text(const Ipv4Bytes& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  Ipv4Bytes out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The first three octets end at a dot and the fourth takes all that is left, so "1.2.3.4.5"
    // fails on "4.5", which is not all digits.
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = parse_decimal(text.substr(0, dot), false);
    if (!octet || *octet > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

// Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0; the min keeps
// a prefix above 32 from making the shift count wrap. A /20 shifts by 12 and gives 0xFFFFF000.
std::uint32_t GameRoute::mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<unsigned>(prefix, 32)); }
std::uint32_t GameRoute::network() const { return ipv4_to_u32(addr) & mask(); }
std::uint32_t GameRoute::last() const { return network() | ~mask(); }

bool GameRoute::contains(const GameRoute& other) const {
  // Both ends are inclusive, so a route contains itself and equal routes contain each other.
  return network() <= other.network() && other.last() <= last();
}

bool GameRoute::contains_address(std::uint32_t address) const { return network() <= address && address <= last(); }

std::string GameRoute::text() const { return ipv4_text(addr) + "/" + std::to_string(prefix); }

bool is_reserved_network(std::uint32_t network) {
  unsigned a = network >> 24, b = (network >> 16) & 0xFF;
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a >= 224;
}

Result<GameRoute> parse_route_cidr(std::string_view text) {
  text = trim_unicode(text);
  GameRoute route;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto addr = parse_ipv4(text.substr(0, slash));
    // Unlike an octet, the prefix may have leading zeros: "/08" reads as 8.
    auto prefix = parse_decimal(text.substr(slash + 1), true);
    if (!addr || !prefix || *prefix > 32) return fail("not an IPv4 CIDR");
    route = GameRoute{*addr, static_cast<std::uint8_t>(*prefix)};
  } else {
    auto addr = parse_ipv4(text);
    if (!addr) return fail("not an IPv4 address");
    route = GameRoute{*addr, 32};
  }
  if (route.prefix < 8) return fail("prefix shorter than /8 is too broad");
  route.addr = ipv4_from_u32(route.network());
  if (is_reserved_network(route.network())) return fail("private, local or reserved range");
  return route;
}

std::vector<GameRoute> normalize_routes(std::vector<GameRoute> routes) {
  std::sort(routes.begin(), routes.end(), [](const GameRoute& a, const GameRoute& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.network() < b.network();
  });
  std::vector<GameRoute> kept;
  for (const auto& r : routes)
    if (std::none_of(kept.begin(), kept.end(), [&](const GameRoute& k) { return k.contains(r); })) kept.push_back(r);
  // The kept routes no longer overlap, so the network address alone settles the final order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const GameRoute& a, const GameRoute& b) { return a.network() < b.network(); });
  return kept;
}

std::optional<GameRoute> validate_route_entry(const Ipv4Bytes& address) {
  auto r = parse_route_cidr(ipv4_text(address) + "/24");
  if (!r) return std::nullopt;
  return *r;
}

std::vector<GameRoute> drop_covered_routes(const std::vector<GameRoute>& fresh,
                                           const std::vector<GameRoute>& installed,
                                           std::optional<Ipv4Bytes> relay) {
  std::vector<GameRoute> out;
  for (const auto& r : fresh) {
    // One installed route has to contain the whole of r; two /25 halves together do not drop their
    // /24.
    if (std::any_of(installed.begin(), installed.end(), [&](const GameRoute& i) { return i.contains(r); })) continue;
    // Such a route would pull the traffic to the relay into the tunnel that depends on reaching
    // it.
    if (relay && r.contains_address(ipv4_to_u32(*relay))) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace trelvo
