#pragma once
// Measuring a running tunnel: pings to the relay's probe address through the tunnel,
// and the handshake functions.
#include <chrono>
#include <cstdint>
#include <optional>

#include "tunnel/tunnel.h"

namespace trelvo {

// Round-trip milliseconds of one tunnel ping, none when lost.
std::optional<double> ping_through_tunnel(Tunnel& t, std::chrono::milliseconds timeout);

// The time since the last completed handshake as soon as there is one; none after the time-out.
std::optional<std::chrono::nanoseconds> wait_handshake(Tunnel& t, std::chrono::milliseconds timeout);
// Sends a new handshake initiation now; a send failure is ignored.
void force_handshake(Tunnel& t);
// The protocol state's estimate of the round trip, whole milliseconds.
std::optional<std::uint32_t> tunnel_handshake_rtt(Tunnel& t);

}  // namespace trelvo
