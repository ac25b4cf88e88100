#pragma once
// A series of tunnel pings summarised as probe statistics.
#include <chrono>
#include <cstddef>

#include "probe/stats.h"
#include "tunnel/tunnel.h"

namespace trelvo {

ProbeStats sample_tunnel_rtt(Tunnel& t, std::size_t count, std::chrono::milliseconds pause,
                             std::chrono::milliseconds timeout);

}  // namespace trelvo
