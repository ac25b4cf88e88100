#pragma once
// Everything the engine does to the world outside its thread, behind one interface: the
// system's own (tunnel, ICMP, resolver, routes, clock) or, in tests, one in memory, so
// the rules that wait minutes can be checked without waiting.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/wg_conf.h"
#include "platform/net.h"
#include "probe/stats.h"
#include "routes/game_route.h"
#include "routes/route_system.h"
#include "tunnel/tunnel_device.h"

namespace trelvo {

// One reading of a tunnel's cumulative counters.
struct TunnelReading {
  std::uint64_t game_tx_packets = 0;
  std::uint64_t game_rx_packets = 0;
  std::uint64_t down_expected = 0;
  std::uint64_t down_gaps = 0;
  std::uint64_t down_late = 0;
  std::uint64_t pings_sent = 0;
  std::uint64_t pings_answered = 0;
  std::uint64_t refused_by_windows = 0;
  std::uint64_t foreign_source_drops = 0;
};

// One path's counters since they were last taken.
struct PathMinute {
  std::uint16_t port = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
};

// A running tunnel to one relay, as the engine uses it.
class RelayTunnel {
 public:
  virtual ~RelayTunnel() = default;
  virtual std::uint64_t luid() const = 0;
  // This PC's address inside the tunnel.
  virtual Ipv4 address() const = 0;
  virtual SocketAddrV4 endpoint() const = 0;
  virtual std::uint32_t mtu() const = 0;
  virtual std::size_t path_count() const = 0;
  virtual bool multipath() const = 0;

  virtual std::optional<std::chrono::nanoseconds> wait_handshake(std::chrono::milliseconds timeout) = 0;
  virtual std::optional<std::chrono::nanoseconds> time_since_handshake() = 0;
  virtual std::optional<std::uint32_t> handshake_rtt() = 0;
  virtual void force_handshake() = 0;
  virtual std::optional<double> ping(std::chrono::milliseconds timeout) = 0;
  virtual ProbeStats sample_rtt(std::size_t count, std::chrono::milliseconds pause,
                                std::chrono::milliseconds timeout) = 0;

  virtual TunnelReading counters() const = 0;
  // Each path's counters, exchanged with 0; empty for a plain tunnel.
  virtual std::vector<PathMinute> take_path_counters() = 0;
  virtual void add_routes(const std::vector<GameRoute>& routes) = 0;
  // Replies from these come in too (the tunnel takes only the game routes' otherwise).
  virtual void admit_sources(const std::vector<GameRoute>&) {}
  // Why a packet thread ended on its own, none while both run: such a tunnel is lost.
  virtual std::optional<std::string> thread_ended() { return std::nullopt; }
  // The threads stop; then everything is released and the interface disappears.
  virtual void stop() = 0;
  virtual void drop() = 0;
};

// ICMP echoes outside the tunnel, from one thread.
class EchoProbe {
 public:
  virtual ~EchoProbe() = default;
  virtual std::optional<double> echo(Ipv4 dst, std::chrono::milliseconds timeout) = 0;
  // One echo sent through that interface alone: the engine's own check of the tunnel,
  // which the game routes (the user's alone) do not carry.
  virtual std::optional<double> echo_through(std::uint64_t /*luid*/, Ipv4 dst, std::chrono::milliseconds timeout) {
    return echo(dst, timeout);
  }
  virtual ProbeStats series(Ipv4 dst, std::uint32_t count, std::chrono::milliseconds pause,
                            std::chrono::milliseconds timeout) = 0;
};

class EngineSystem {
 public:
  virtual ~EngineSystem() = default;
  virtual RouteSystem& routes() = 0;
  virtual Clock::time_point now() = 0;
  virtual Result<std::shared_ptr<TunnelDriver>> load_driver() = 0;
  // Error text "IcmpCreateFile: {}".
  virtual Result<std::unique_ptr<EchoProbe>> open_icmp() = 0;
  virtual Result<SocketAddrV4> resolve(const WgConf& conf) = 0;
  virtual Result<double> probe_handshake(const WgConf& conf, const SocketAddrV4& endpoint,
                                         std::chrono::milliseconds deadline) = 0;
  virtual Result<std::unique_ptr<RelayTunnel>> start_tunnel(TunnelDriver& driver, const WgConf& conf,
                                                            const SocketAddrV4& endpoint, Ipv4 probe_ip,
                                                            std::vector<GameRoute> routes,
                                                            std::vector<std::uint16_t> multipath_ports) = 0;
};

// The system's own: the TUN tunnel, ICMP sockets, the resolver, the kernel's routes.
std::shared_ptr<EngineSystem> system_engine();

}  // namespace trelvo
