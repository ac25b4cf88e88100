#pragma once
// The tunnel session at the service: start (with one relay profile per relay, waiting
// until a relay accepts this PC's key) and end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/network.h"
#include "account/auth.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/wg_conf.h"

namespace trelvo {

struct StartedSession {
  std::vector<RelayProfile> relays;  // every relay of the network, in its order
  bool operator==(const StartedSession&) const = default;
};

// One handshake with a relay: the round trip in milliseconds or an error text.
using HandshakeProbe =
    std::function<Result<double>(const WgConf& conf, const SocketAddrV4& endpoint, std::chrono::milliseconds wait)>;

HandshakeProbe default_handshake_probe();

struct SessionWait {
  HandshakeProbe probe;  // empty: the tunnel's probe_handshake
  std::chrono::milliseconds deadline{25000};
  std::chrono::milliseconds probe_wait{1500};
  std::chrono::milliseconds pause{500};
  std::shared_ptr<const Clock> clock;                  // empty: the system clock
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

std::vector<RelayProfile> relay_profiles_for_session(const std::vector<NetRelay>& relays,
                                                     const std::string& private_key, const std::string& tunnel_ip,
                                                     std::uint8_t prefix);

// Waits for the first profile that answers a handshake; the last probe error otherwise.
Status wait_for_relay(const std::vector<RelayProfile>& profiles, const SessionWait& wait);

Result<StartedSession> start_session(Auth& session, const Network& network, const SessionWait& wait = {});
void end_session(Auth& session);

}  // namespace trelvo
