#pragma once
// WireGuard client configuration text ([Interface] and [Peer] with key = value
// lines), its parsed form, X25519 key pairs and their Base64 text.
// A private key is never logged or put into an error text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/settings.h"

namespace trelvo {

using WgKey = std::array<std::uint8_t, 32>;
using Ipv4Bytes = std::array<std::uint8_t, 4>;

struct WgConf {
  WgKey private_key{};
  WgKey public_key{};  // the relay's
  std::optional<WgKey> preshared_key;
  Ipv4Bytes address{};
  std::uint8_t prefix = 24;  // a written /32, or no prefix, is kept as 24
  std::string endpoint;      // "host:port" as written, resolved only by resolve_endpoint_v4
  std::uint16_t keepalive = 25;
  std::uint16_t mtu = 1420;

  bool operator==(const WgConf&) const = default;
};

// An IPv4 socket address; `ip` in network order, as written.
struct SocketAddrV4 {
  Ipv4Bytes ip{};
  std::uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const SocketAddrV4&) const = default;
};

// Pure: no name resolution, no I/O. Errors are the fixed texts such as
// "missing [Peer] Endpoint" or "MTU must be between 576 and 1500".
Result<WgConf> parse_wg_conf(std::string_view text);
// `name` is the key as shown in errors: "PrivateKey", "PublicKey", "PresharedKey".
Result<WgKey> decode_wg_key(std::string_view text, std::string_view name);

// The first IPv4 address the system resolver gives for "host:port"; a dotted IPv4
// host needs no lookup. Blocking.
Result<SocketAddrV4> resolve_endpoint_v4(std::string_view endpoint);
Result<SocketAddrV4> resolve_endpoint_v4(const WgConf& conf);

// The profile's probe_ip when it is a dotted IPv4 address, else the tunnel gateway:
// network + 1, or network + 2 when that is our own address.
Ipv4Bytes relay_probe_address(const RelayProfile& profile, const WgConf& conf);

// Standard padded Base64 (44 characters for 32 bytes).
std::string wg_key_base64(const WgKey& key);
// (private key text, public key text) from the system's random source.
std::pair<std::string, std::string> generate_wg_keypair();
// None unless the text decodes to exactly 32 bytes.
std::optional<std::string> wg_public_from_private(std::string_view private_text);

// The lines of a client configuration, each ending in a line feed. Key texts are
// written as given, so a text that parse_wg_conf refuses stays refusable.
struct WgConfText {
  std::string private_key;
  std::string address;  // "a.b.c.d/prefix"
  std::uint16_t mtu = 1420;
  std::string public_key;
  std::string preshared_key;  // no line when empty
  std::string endpoint;
  std::uint16_t keepalive = 25;
};
std::string wg_conf_text(const WgConfText& t);
// wg_conf_text for values from outside (the service, the network document): each one is
// checked first, so none can end its line early or add one. Errors name the field only.
Result<std::string> checked_wg_conf_text(const WgConfText& t);
// Four decimal octets, nothing around them.
std::optional<Ipv4Bytes> parse_ipv4_text(std::string_view text);
WgConfText wg_conf_text_of(const WgConf& conf);

}  // namespace trelvo
