#pragma once
// What the tunnel and the handshake probe share in setting up the protocol engine.
#include <memory>
#include <span>

#include "core/result.h"
#include "platform/net.h"
#include "wg/wg.h"

namespace trelvo {

struct WgConf;

// A protocol state for the relay of the configuration, under a random 24-bit local index;
// with_keepalive takes the configuration's persistent keepalive. The error text follows
// "WireGuard setup: ".
Result<std::unique_ptr<WgState>> create_wg_state(const WgConf& conf, bool with_keepalive);

// The relay's address as the engine takes a sender: 4 or 16 bytes, network order.
inline std::span<const std::uint8_t> sender_ip(const SocketAddress& a) {
  return std::span<const std::uint8_t>(a.bytes.data(), a.v6 ? 16 : 4);
}

}  // namespace trelvo
