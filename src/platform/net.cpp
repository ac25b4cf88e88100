/*
 * Converts IPv4 addresses, networks and socket addresses to and from text, and words system
 * errors. An Ipv4 keeps its first octet in the highest byte; octets() splits it, and both text()
 * and from_v4 build on that. SocketAddress stores either family in one byte array, with v6 telling
 * how to read it.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace trelvo {

// Accepts exactly four decimal parts with nothing before or after. Octets 1, 2, 3 and 4 give
// 0x01020304.
std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned octet = 0;
    // Stopping after three digits keeps octet at 999 or less; a fourth digit then fails as a
    // missing dot or as trailing text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // A leading zero is refused because some parsers read it as octal; a lone "0" passes.
    if (len == 0 || octet > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return std::nullopt;
  return Ipv4{value};
}

std::array<std::uint8_t, 4> Ipv4::octets() const {
  return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
          std::uint8_t(value)};
}

std::string Ipv4::text() const {
  auto o = octets();
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string Ipv4Net::text() const { return fmt::format("{}/{}", addr.text(), prefix); }

SocketAddress SocketAddress::from_v4(Ipv4 a, std::uint16_t port) {
  SocketAddress s;
  auto o = a.octets();
  std::copy(o.begin(), o.end(), s.bytes.begin());
  s.port = port;
  return s;
}

SocketAddress SocketAddress::from_v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port,
                                     std::uint32_t scope) {
  SocketAddress s;
  s.v6 = true;
  s.bytes = a;
  s.port = port;
  s.scope_id = scope;
  return s;
}

Ipv4 SocketAddress::ipv4() const { return Ipv4::of(bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string SocketAddress::text() const {
  if (!v6) return fmt::format("{}:{}", ipv4().text(), port);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  // The brackets keep the port's colon apart from those of the address. The scope is not shown.
  return fmt::format("[{}]:{}", buf, port);
}

std::string sys_error_text(std::string_view what, int err) {
  return fmt::format("{} failed (system error {})", what, err);
}

}  // namespace trelvo
