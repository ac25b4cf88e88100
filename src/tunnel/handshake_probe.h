#pragma once
// A stand-alone handshake with a relay over one plain UDP socket: no device, no routes.
#include <chrono>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

struct WgConf;

// The handshake round trip in milliseconds, or the reason as text. It returns once the relay
// takes a new initiation from the same key again, so a tunnel may start right after.
Result<double> probe_handshake(const WgConf& conf, const SocketAddress& endpoint, std::chrono::milliseconds deadline);

}  // namespace trelvo
