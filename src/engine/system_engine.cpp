/*
 * Connects the engine's abstract interfaces to the real tunnel, ICMP, routing and handshake
 * functions, so a session can work through EngineSystem alone. system_engine() hands out one
 * shared SystemEngine, whose start_tunnel and open_icmp wrap what they obtain in owning objects
 * that release it when destroyed. Much of the code only forwards; the logic that is its own lies
 * in the address conversion, the resetting path counters and the temporary interface binding of a
 * ping. A failed start or open passes its error on unchanged.
 */
#include <atomic>

#include "engine/engine_system.h"
#include "probe/icmp.h"
#include "tunnel/handshake_probe.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_probe.h"
#include "tunnel/tunnel_sample.h"

namespace trelvo {
namespace {

SocketAddress socket_address(const SocketAddrV4& a) {
  return SocketAddress::from_v4(Ipv4::of(a.ip[0], a.ip[1], a.ip[2], a.ip[3]), a.port);
}

// Owns one started tunnel and keeps the endpoint it was started with, so endpoint() answers
// without asking the tunnel.
class SystemRelayTunnel final : public RelayTunnel {
 public:
  SystemRelayTunnel(std::unique_ptr<Tunnel> t, SocketAddrV4 endpoint) : t_(std::move(t)), endpoint_(endpoint) {}
  // drop_tunnel runs here even after an explicit drop() or stop(), so it can see the same tunnel
  // twice. It runs before t_ frees the Tunnel it works on.
  ~SystemRelayTunnel() override { drop(); }

  std::uint64_t luid() const override { return t_->luid; }
  Ipv4 address() const override { return t_->address; }
  SocketAddrV4 endpoint() const override { return endpoint_; }
  std::uint32_t mtu() const override { return t_->mtu; }
  std::size_t path_count() const override { return t_->paths().ports.size(); }
  bool multipath() const override { return t_->paths().multipath; }

  std::optional<std::chrono::nanoseconds> wait_handshake(std::chrono::milliseconds timeout) override {
    // The trelvo:: prefix is needed: inside the class the bare name finds this member, which hides
    // the free function.
    return trelvo::wait_handshake(*t_, timeout);
  }
  std::optional<std::chrono::nanoseconds> time_since_handshake() override { return tunnel_time_since_handshake(*t_); }
  std::optional<std::uint32_t> handshake_rtt() override { return tunnel_handshake_rtt(*t_); }
  void force_handshake() override { trelvo::force_handshake(*t_); }
  std::optional<double> ping(std::chrono::milliseconds timeout) override { return ping_through_tunnel(*t_, timeout); }
  ProbeStats sample_rtt(std::size_t count, std::chrono::milliseconds pause, std::chrono::milliseconds timeout) override {
    return sample_tunnel_rtt(*t_, count, pause, timeout);
  }

  TunnelReading counters() const override {
    const auto& c = t_->counters();
    // The values are matched to TunnelReading by position, so their order must follow its fields.
    // Each counter is loaded separately, so traffic that arrives between two loads may show in a
    // later value and not in an earlier one.
    return {c.game_tx_packets.load(), c.game_rx_packets.load(), c.down_expected.load(), c.down_gaps.load(),
            c.down_late.load(),       c.pings_sent.load(),      c.pings_answered.load(), c.refused_by_windows.load(),
            c.foreign_source_drops.load()};
  }
  // Reads and clears the counters in one step per value, so each call reports only what came since
  // the previous one. If a path received 120 packets before one call and 130 after it, the next
  // call returns 130, not 250. A caller that drops the result loses those counts.
  std::vector<PathMinute> take_path_counters() override {
    auto& p = t_->paths();
    std::vector<PathMinute> out;
    if (!p.multipath) return out;
    // Index i names the same path in ports, path_received and path_lost.
    for (std::size_t i = 0; i < p.ports.size(); ++i)
      out.push_back({p.ports[i], p.path_received[i].exchange(0), p.path_lost[i].exchange(0)});
    return out;
  }
  void add_routes(const std::vector<GameRoute>& routes) override { add_tunnel_routes(*t_, routes); }
  void admit_sources(const std::vector<GameRoute>& routes) override { admit_tunnel_sources(*t_, routes); }
  std::optional<std::string> thread_ended() override { return tunnel_thread_ended(*t_); }
  void stop() override { stop_tunnel(*t_); }
  void drop() override { drop_tunnel(*t_); }

 private:
  std::unique_ptr<Tunnel> t_;
  SocketAddrV4 endpoint_;
};

class SystemEchoProbe final : public EchoProbe {
 public:
  explicit SystemEchoProbe(IcmpHandle h) : h_(std::move(h)) {}
  ~SystemEchoProbe() override { close_icmp(h_); }
  std::optional<double> echo(Ipv4 dst, std::chrono::milliseconds timeout) override {
    return icmp_echo(h_, dst, timeout);
  }
  std::optional<double> echo_through(std::uint64_t luid, Ipv4 dst, std::chrono::milliseconds timeout) override {
    // The socket is bound to the given interface for this one echo, and no echo is sent if that
    // fails. The handle also serves echo() and series(), so the binding is set back to 0 before
    // returning; otherwise their later pings would keep using this interface.
    if (!h_.socket.bind_to_interface(luid)) return std::nullopt;
    auto rtt = icmp_echo(h_, dst, timeout);
    (void)h_.socket.bind_to_interface(0);
    return rtt;
  }
  ProbeStats series(Ipv4 dst, std::uint32_t count, std::chrono::milliseconds pause,
                    std::chrono::milliseconds timeout) override {
    return ping_series(h_, dst, count, pause, timeout);
  }

 private:
  IcmpHandle h_;
};

class SystemEngine final : public EngineSystem {
 public:
  RouteSystem& routes() override { return system_routes(); }
  Clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Result<std::shared_ptr<TunnelDriver>> load_driver() override { return load_wintun(); }
  Result<std::unique_ptr<EchoProbe>> open_icmp() override {
    auto h = trelvo::open_icmp();
    if (!h) return fail(h.error());
    // Moving the handle out of the Result leaves the probe as its owner, and the probe's
    // destructor closes it.
    return std::unique_ptr<EchoProbe>(std::make_unique<SystemEchoProbe>(std::move(*h)));
  }
  Result<SocketAddrV4> resolve(const WgConf& conf) override { return resolve_endpoint_v4(conf); }
  Result<double> probe_handshake(const WgConf& conf, const SocketAddrV4& endpoint,
                                 std::chrono::milliseconds deadline) override {
    return trelvo::probe_handshake(conf, socket_address(endpoint), deadline);
  }
  Result<std::unique_ptr<RelayTunnel>> start_tunnel(TunnelDriver& driver, const WgConf& conf,
                                                    const SocketAddrV4& endpoint, Ipv4 probe_ip,
                                                    std::vector<GameRoute> routes,
                                                    std::vector<std::uint16_t> ports) override {
    auto t = trelvo::start_tunnel(driver, conf, socket_address(endpoint), probe_ip, std::move(routes), std::move(ports));
    if (!t) return fail(t.error());
    return std::unique_ptr<RelayTunnel>(std::make_unique<SystemRelayTunnel>(std::move(*t), endpoint));
  }
};

}  // namespace

std::shared_ptr<EngineSystem> system_engine() {
  // Built on the first call, which the language makes safe between threads. SystemEngine has no
  // data members, so callers that share it share no state through it.
  static const auto sys = std::make_shared<SystemEngine>();
  return sys;
}

}  // namespace trelvo
