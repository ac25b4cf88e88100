#pragma once
// Turning a list of relays into one running, verified tunnel.
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/settings.h"
#include "engine/engine_state.h"
#include "engine/engine_system.h"

namespace trelvo {

struct UpRelay {
  std::unique_ptr<RelayTunnel> tunnel;
  RelayProfile profile;
};

// Tries the relays in order: tunnel (multipath first when the profile lists ports, then
// plain), handshake, stability, forwarding. The first that passes everything, or one
// line per failed relay joined by line feeds. Leaves no route and no tunnel of a
// failed relay behind.
Result<UpRelay> bring_up_relay(SharedEngineState& state, EngineSystem& sys, TunnelDriver& driver,
                               const std::vector<RelayProfile>& relays, const std::vector<GameRoute>& routes,
                               const StabilityLimits& limits, EchoProbe& icmp,
                               std::chrono::milliseconds stability_pause = std::chrono::milliseconds(50));

// The sentence for a Turn ON while another process holds this network's one tunnel, whose
// device, rule and routes must stay as they are.
std::optional<std::string> tunnel_taken(EngineSystem& sys);

// Sets `route_install_ms` when the install succeeds.
Result<std::uint64_t> install_session_routes(SharedEngineState& state, EngineSystem& sys, const RelayTunnel& tunnel,
                                             const std::vector<GameRoute>& routes);

}  // namespace trelvo
