#pragma once
// ICMP echo probes outside the tunnel.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "platform/icmp.h"
#include "platform/net.h"
#include "probe/stats.h"

namespace trelvo {

// One open ICMP socket with its own sequence numbers; used from one thread.
struct IcmpHandle {
  IcmpSocket socket;
  std::uint16_t next_seq = 0;
};

// Error text "IcmpCreateFile: {message} (system error {errno})".
Result<IcmpHandle> open_icmp(IcmpMode mode = IcmpMode::Auto);
void close_icmp(IcmpHandle& h);

// One echo; the round-trip time in milliseconds, none when no matching reply came in time.
// Only a reply with our identifier and this echo's sequence counts.
std::optional<double> icmp_echo(IcmpHandle& h, Ipv4 dst, std::chrono::nanoseconds timeout);

// count echoes, pause between two of them, each waiting up to timeout.
ProbeStats ping_series(IcmpHandle& h, Ipv4 dst, std::uint32_t count, std::chrono::nanoseconds pause,
                       std::chrono::nanoseconds timeout);

}  // namespace trelvo
