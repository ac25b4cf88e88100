#pragma once
// One running WireGuard connection to one relay: the TUN device "TrelvoHQ", the UDP
// paths, the protocol state under one mutex, the threads tun-out, tun-in and
// tun-timers, and the counters the engine turns into live statistics.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/net.h"
#include "routes/game_route.h"
#include "tunnel/receive_window.h"
#include "tunnel/tunnel_device.h"
#include "tunnel/tunnel_ping.h"
#include "tunnel/udp_paths.h"
#include "wg/wg.h"

namespace trelvo {

struct WgConf;

// Only ever increased; readers take differences between readings.
struct TunnelCounters {
  std::atomic<std::uint64_t> game_tx_packets{0};
  std::atomic<std::uint64_t> game_rx_packets{0};
  std::atomic<std::uint64_t> down_expected{0};
  std::atomic<std::uint64_t> down_gaps{0};
  std::atomic<std::uint64_t> down_late{0};
  std::atomic<std::uint64_t> pings_sent{0};
  std::atomic<std::uint64_t> pings_answered{0};
  std::atomic<std::uint64_t> refused_by_windows{0};
  std::atomic<std::uint64_t> foreign_source_drops{0};  // decrypted packets from outside the game routes
};

// What the tunnel's threads and the engine thread share.
struct TunnelShared {
  std::unique_ptr<TunnelDevice> device;
  std::mutex wg_mu;
  std::unique_ptr<WgState> wireguard;
  std::atomic<bool> stop{false};
  TunnelCounters counters;
  std::shared_mutex routes_mu;
  std::vector<GameRoute> game_routes;
  std::vector<GameRoute> admitted;  // not game traffic, but let in: the forwarding check's targets
  UdpPaths paths;
  PendingPings pending_pings;
  SocketAddress endpoint;
  Ipv4 address;
  Ipv4 probe_ip;
  std::atomic<std::uint16_t> ping_seq{0};
  // Counts handshake messages tun-in has handled, so a waiter wakes on them.
  std::mutex handshake_mu;
  std::condition_variable handshake_cv;
  std::uint64_t handshake_messages = 0;
  // Set once when tun-out or tun-in ends before the tunnel is stopped.
  std::mutex ended_mu;
  std::optional<std::string> thread_ended;
};

struct Tunnel {
  std::vector<std::thread> threads;
  SocketAddress endpoint;
  std::shared_ptr<TunnelShared> shared;
  std::uint64_t luid = 0;
  Ipv4 address;
  Ipv4 probe_ip;
  std::uint32_t mtu = 0;
  bool dropped = false;

  TunnelCounters& counters() const { return shared->counters; }
  UdpPaths& paths() const { return shared->paths; }

  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();
};

// The MTU the device gets: the configured one, at most 1400 with multipath.
std::uint32_t tunnel_mtu(std::uint32_t configured, bool multipath);

// Creates the device, paths and protocol state, sends the first initiation and starts
// the threads. Any failure releases what was made and returns its one-sentence error text.
Result<std::unique_ptr<Tunnel>> start_tunnel(TunnelDriver& driver, const WgConf& conf, const SocketAddress& endpoint,
                                             Ipv4 probe_ip, std::vector<GameRoute> game_routes,
                                             std::vector<std::uint16_t> multipath_ports);
// Stops and joins the threads; a second call does nothing.
void stop_tunnel(Tunnel& t);
// Stops, then closes the paths and the device (the interface and its routes vanish).
// The counters stay readable.
void drop_tunnel(Tunnel& t);
void add_tunnel_routes(Tunnel& t, const std::vector<GameRoute>& routes);
// Packets from these also come in, though they are no game traffic.
void admit_tunnel_sources(Tunnel& t, const std::vector<GameRoute>& routes);

// "tun-out ended: {error}" (or tun-in) when a packet thread has ended on its own: the
// tunnel no longer carries game traffic even while pings still pass.
std::optional<std::string> tunnel_thread_ended(Tunnel& t);

// The protocol state's time since the last completed handshake.
std::optional<std::chrono::nanoseconds> tunnel_time_since_handshake(Tunnel& t);

// ---- Pieces of the threads, open for tests ---------------------------------------

// True when tun-out drops the packet before the tunnel: short, not IPv4, multicast,
// 255.255.255.255, or a .255 that is the broadcast of the narrowest game route holding it
// (or lies in none).
bool outbound_filtered(std::span<const std::uint8_t> packet, std::span<const GameRoute> routes);

// tun-in's own state: the global window and one per path.
struct InboundWindows {
  ReceiveWindow global;
  std::vector<ReceiveWindow> per_path;
};

// Everything tun-in does with one datagram received on `path`.
void handle_relay_datagram(TunnelShared& s, InboundWindows& w, std::size_t path,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> scratch);

}  // namespace trelvo
