/*
 * Replaces the engine's network, tunnels and clock with objects in memory, so that a test decides
 * when a session moves on. The world holds a table of relay behaviours by host, and the tunnels,
 * probes and echoes look their answers up there. A session blocks in its tunnel ping until the
 * test grants a credit; each ping then advances the clock, and a condition variable tells the test
 * when the session waits again. One mutex in the world guards this exchange. SessionRun puts a
 * session on its own thread, and it must be finished before the world goes away.
 */
#pragma once
// An engine world in memory: relays that answer or not, tunnels whose pings the test
// releases one turn at a time, and a clock that moves only with those turns.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/wg_conf.h"
#include "engine/engine.h"
#include "routes/route_fakes.h"

namespace trelvo::testing {

using namespace std::chrono_literals;

inline ProbeStats good_stats() { return ProbeStats{20, 20, 20.0, 25.0, 2.0, 0.0}; }

// How one relay (keyed by its endpoint host) behaves.
struct FakeRelay {
  bool resolves = true;
  std::string start_error;        // start_tunnel fails with it when set
  // A tunnel started with a port list uses this flag, one started without uses plain_answers, so a
  // relay can fail one way and work the other.
  bool multipath_answers = true;  // a handshake over the multipath ports
  bool plain_answers = true;      // a handshake over the plain port
  ProbeStats stability = good_stats();
  bool forwards = true;
  bool answering = true;  // tunnel pings answered
  // When empty, probe_handshake fails as if no reply had come.
  std::optional<double> probe_ms = 12.0;
  ProbeStats icmp = ProbeStats{12, 12, 30.0, 35.0, 1.0, 0.0};
  std::uint64_t down_per_ping = 0;  // relay-to-PC packets per turn
  std::uint64_t lost_per_ping = 0;
};

class FakeWorld;

// A tunnel without a device or thread of its own. It enters itself in the world when built and
// leaves it in drop. Its readings are guarded by the world's mutex, which the test and the session
// both use.
class FakeTunnel final : public RelayTunnel {
 public:
  FakeTunnel(FakeWorld& w, std::string host, SocketAddrV4 endpoint, std::uint64_t luid, std::vector<std::uint16_t> ports);
  ~FakeTunnel() override;
  std::uint64_t luid() const override { return luid_; }
  Ipv4 address() const override { return Ipv4::of(10, 66, 0, 2); }
  SocketAddrV4 endpoint() const override { return endpoint_; }
  std::uint32_t mtu() const override { return ports_.empty() ? 1420 : 1400; }
  std::size_t path_count() const override { return ports_.empty() ? 1 : ports_.size(); }
  bool multipath() const override { return !ports_.empty(); }
  std::optional<std::chrono::nanoseconds> wait_handshake(std::chrono::milliseconds) override;
  std::optional<std::chrono::nanoseconds> time_since_handshake() override;
  std::optional<std::uint32_t> handshake_rtt() override { return 9; }
  void force_handshake() override;
  std::optional<double> ping(std::chrono::milliseconds timeout) override;
  ProbeStats sample_rtt(std::size_t, std::chrono::milliseconds, std::chrono::milliseconds) override;
  TunnelReading counters() const override;
  std::vector<PathMinute> take_path_counters() override;
  void add_routes(const std::vector<GameRoute>& routes) override;
  std::optional<std::string> thread_ended() override {
    std::lock_guard lock(ended_mu);
    return ended;
  }
  // Stopping changes nothing here: the tunnel counts as live until drop.
  void stop() override {}
  void drop() override;

  // Called from the test to make the tunnel look as if its worker had ended; the session sees the
  // reason at its next thread_ended call.
  void end_thread(std::string why) {
    std::lock_guard lock(ended_mu);
    ended = std::move(why);
  }

  const std::string host;
  std::optional<Clock::time_point> handshake_at;
  TunnelReading reading;
  std::vector<PathMinute> paths;
  std::vector<GameRoute> counted_routes;

 private:
  FakeWorld& w_;
  // A lock of its own, so thread_ended and end_thread do not depend on the world's mutex.
  std::mutex ended_mu;
  std::optional<std::string> ended;
  SocketAddrV4 endpoint_;
  std::uint64_t luid_;
  std::vector<std::uint16_t> ports_;
  bool dropped_ = false;
};

// Creating a device fails on purpose: sessions get their tunnels from FakeWorld::start_tunnel,
// which ignores the driver.
class FakeDriver final : public TunnelDriver {
 public:
  Result<std::unique_ptr<TunnelDevice>> create(const std::string&) override { return fail("not in memory"); }
  bool exists(const std::string&) override { return false; }
  Status remove(const std::string&) override { return {}; }
  std::optional<std::string> version() override { return "Linux TUN, kernel 6.1.0-test"; }
};

class FakeEcho final : public EchoProbe {
 public:
  explicit FakeEcho(FakeWorld& w) : w_(w) {}
  std::optional<double> echo(Ipv4 dst, std::chrono::milliseconds timeout) override;
  ProbeStats series(Ipv4 dst, std::uint32_t, std::chrono::milliseconds, std::chrono::milliseconds) override;

 private:
  FakeWorld& w_;
};

class FakeWorld final : public EngineSystem {
 public:
  RouteSystem& routes() override { return route_table; }
  Clock::time_point now() override { return clock.now(); }
  Result<std::shared_ptr<TunnelDriver>> load_driver() override {
    if (!driver_error.empty()) return fail(driver_error);
    return std::shared_ptr<TunnelDriver>(std::make_shared<FakeDriver>());
  }
  Result<std::unique_ptr<EchoProbe>> open_icmp() override {
    if (!icmp_error.empty()) return fail(icmp_error);
    return std::unique_ptr<EchoProbe>(std::make_unique<FakeEcho>(*this));
  }
  Result<SocketAddrV4> resolve(const WgConf& conf) override {
    const std::string host = conf.endpoint.substr(0, conf.endpoint.rfind(':'));
    if (!relay(host).resolves) return fail(fmt::format("cannot resolve {}: Name or service not known", conf.endpoint));
    return resolve_endpoint_v4(conf);
  }
  Result<double> probe_handshake(const WgConf&, const SocketAddrV4& endpoint, std::chrono::milliseconds) override {
    auto& r = relay(ipv4_text(endpoint.ip));
    if (!r.probe_ms) return fail("no WireGuard handshake reply (wrong keys, wrong port, or UDP blocked by a firewall)");
    return *r.probe_ms;
  }
  Result<std::unique_ptr<RelayTunnel>> start_tunnel(TunnelDriver&, const WgConf&, const SocketAddrV4& endpoint,
                                                    Ipv4, std::vector<GameRoute> routes,
                                                    std::vector<std::uint16_t> ports) override {
    const std::string host = ipv4_text(endpoint.ip);
    // Held until the function returns, so the FakeTunnel constructor runs under it and must not
    // lock it again.
    std::lock_guard lock(mu);
    // Recorded before the error check, so failed attempts appear in the list too.
    started.push_back(host + (ports.empty() ? " plain" : " multipath"));
    if (!relays[host].start_error.empty()) return fail(relays[host].start_error);
    // A session must drop its old tunnel before it starts the next; an overlap fails the test.
    if (live > 0) ADD_FAILURE() << "a second tunnel while one is alive";
    auto t = std::make_unique<FakeTunnel>(*this, host, endpoint, next_luid++, ports);
    t->counted_routes = std::move(routes);
    return std::unique_ptr<RelayTunnel>(std::move(t));
  }

  // A host not seen before gets a relay with the default, working behaviour. The lock covers just
  // the lookup. The reference stays valid when other relays are added, because map entries do not
  // move.
  FakeRelay& relay(const std::string& host) {
    std::lock_guard lock(mu);
    return relays[host];
  }
  // Null when no tunnel is live. The world does not own the tunnel, so the pointer is good only
  // until the session destroys it.
  FakeTunnel* current() {
    std::lock_guard lock(mu);
    return tunnel;
  }

  // Lets n tunnel pings go, then waits until the session waits in the next ping or is
  // off. False when that did not happen within a few seconds.
  bool step(int n = 1) {
    std::unique_lock lock(mu);
    const int target = pings_done + n;
    credits += n;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return (pings_done >= target && waiting) || finished; });
  }
  // Waits for the first ping of a session (or its end).
  bool settle() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting || finished; });
  }

  FakeRouteSystem route_table;
  ManualClock clock;
  std::string driver_error, icmp_error;
  // Time that passes per ping on the manual clock, whatever the real time.
  std::chrono::nanoseconds ping_advance = 1s;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, FakeRelay> relays;
  std::vector<std::string> started;
  FakeTunnel* tunnel = nullptr;
  int live = 0;
  // Pings the test has allowed and the session has not yet used.
  int credits = 0;
  int pings_done = 0;
  bool waiting = false;
  bool finished = false;  // the session under test has returned
  // Each tunnel gets a new number, so routes through an earlier tunnel do not match the current
  // one.
  std::uint64_t next_luid = 100;
};

// The caller holds the world's mutex, as start_tunnel does. If the relay does not answer in the
// chosen mode, handshake_at stays empty and the tunnel reports no handshake.
inline FakeTunnel::FakeTunnel(FakeWorld& w, std::string h, SocketAddrV4 endpoint, std::uint64_t luid,
                              std::vector<std::uint16_t> ports)
    : host(std::move(h)), w_(w), endpoint_(endpoint), luid_(luid), ports_(std::move(ports)) {
  ++w_.live;
  w_.tunnel = this;
  for (auto p : ports_) paths.push_back({p, 0, 0});
  const auto& r = w_.relays[host];
  if (ports_.empty() ? r.plain_answers : r.multipath_answers) handshake_at = w_.clock.now();
}

inline FakeTunnel::~FakeTunnel() { drop(); }

// Runs once by an explicit call and again from the destructor, so dropped_ keeps live from being
// lowered twice. It takes the world's mutex and must not be called with that lock held.
inline void FakeTunnel::drop() {
  std::lock_guard lock(w_.mu);
  if (dropped_) return;
  dropped_ = true;
  --w_.live;
  if (w_.tunnel == this) w_.tunnel = nullptr;
  w_.cv.notify_all();
}

// Returns at once and ignores the timeout: the constructor or force_handshake has already decided
// the outcome.
inline std::optional<std::chrono::nanoseconds> FakeTunnel::wait_handshake(std::chrono::milliseconds) {
  return time_since_handshake();
}

inline std::optional<std::chrono::nanoseconds> FakeTunnel::time_since_handshake() {
  std::lock_guard lock(w_.mu);
  if (!handshake_at) return std::nullopt;
  return w_.clock.now() - *handshake_at;
}

inline void FakeTunnel::force_handshake() {
  std::lock_guard lock(w_.mu);
  // For a silent relay the old time stays, so the handshake's age grows with each turn of the
  // clock.
  if (w_.relays[host].answering) handshake_at = w_.clock.now();
}

// Tells the test that the session waits here, sleeps until a credit arrives, then plays one turn.
// The timeout is ignored, so without a credit this blocks for good. A silent relay still uses the
// credit, advances the clock and counts as a ping sent; only the answer is missing.
inline std::optional<double> FakeTunnel::ping(std::chrono::milliseconds) {
  std::unique_lock lock(w_.mu);
  w_.waiting = true;
  w_.cv.notify_all();
  w_.cv.wait(lock, [&] { return w_.credits > 0; });
  --w_.credits;
  w_.waiting = false;
  w_.clock.advance(w_.ping_advance);
  const auto& r = w_.relays[host];
  reading.pings_sent++;
  reading.down_expected += r.down_per_ping;
  reading.down_gaps += r.lost_per_ping;
  // Every path gets the full amount: with three ports and 10 packets per turn, each path counts
  // 10.
  for (auto& p : paths) p.received += r.down_per_ping;
  ++w_.pings_done;
  w_.cv.notify_all();
  if (!r.answering) return std::nullopt;
  reading.pings_answered++;
  return 20.0;
}

inline ProbeStats FakeTunnel::sample_rtt(std::size_t, std::chrono::milliseconds, std::chrono::milliseconds) {
  std::lock_guard lock(w_.mu);
  return w_.relays[host].stability;
}

inline TunnelReading FakeTunnel::counters() const {
  std::lock_guard lock(w_.mu);
  return reading;
}

inline std::vector<PathMinute> FakeTunnel::take_path_counters() {
  std::lock_guard lock(w_.mu);
  auto out = paths;
  // Cleared after the copy, so each call returns what arrived since the one before.
  for (auto& p : paths) p.received = p.lost = 0;
  return out;
}

inline void FakeTunnel::add_routes(const std::vector<GameRoute>& routes) {
  std::lock_guard lock(w_.mu);
  counted_routes.insert(counted_routes.end(), routes.begin(), routes.end());
}

inline std::optional<double> FakeEcho::echo(Ipv4 dst, std::chrono::milliseconds) {
  // An echo succeeds only if the best route for the address leads into the live tunnel and its
  // relay forwards. A missing route therefore fails the echo even with a working relay.
  const auto luid = w_.route_table.best_route_luid(dst.value);
  std::lock_guard lock(w_.mu);
  if (!luid || !w_.tunnel || w_.tunnel->luid() != *luid) return std::nullopt;
  return w_.relays[w_.tunnel->host].forwards ? std::optional<double>(5.0) : std::nullopt;
}

inline ProbeStats FakeEcho::series(Ipv4 dst, std::uint32_t, std::chrono::milliseconds, std::chrono::milliseconds) {
  return w_.relay(dst.text()).icmp;
}

// A relay profile whose configuration names `host` as its endpoint.
inline RelayProfile fake_profile(const std::string& label, const std::string& host,
                                 std::vector<std::uint16_t> ports = {}) {
  // The key pairs are made once and shared by all profiles, so the profiles differ in label,
  // endpoint and ports, not in keys.
  static const auto client = generate_wg_keypair();
  static const auto relay = generate_wg_keypair();
  WgConfText t;
  t.private_key = client.first;
  t.address = "10.66.0.2/24";
  t.public_key = relay.second;
  t.endpoint = host + ":51820";
  return RelayProfile{label, "eu-west", wg_conf_text(t), "", std::move(ports)};
}

// One connect session on a thread of its own, driven turn by turn through the world.
class SessionRun {
 public:
  SessionRun(FakeWorld& w, Cmd::Connect connect, std::shared_ptr<SharedEngineState> state = nullptr)
      : w_(w), state_(state ? state : std::make_shared<SharedEngineState>()) {
    auto [tx, rx] = make_channel<Cmd>();
    tx_ = std::move(tx);
    {
      std::lock_guard lock(w_.mu);
      // Cleared before the thread starts, because a world reused after an earlier session would
      // otherwise make settle return at once.
      w_.finished = false;
    }
    thread_ = std::thread([this, rx = std::move(rx), c = std::move(connect)]() mutable {
      SessionTiming timing{1ms, 900ms};
      quit_ = run_session(rx, *state_, w_, std::move(c), timing);
      std::lock_guard lock(w_.mu);
      w_.finished = true;
      w_.cv.notify_all();
    });
    // The constructor returns once the session is in its first ping or over, so a test can inspect
    // the state straight away.
    EXPECT_TRUE(w_.settle());
  }
  ~SessionRun() { finish(); }

  void send(Cmd c) { tx_.send(std::move(c)); }
  // Sends the command and lets the turn that reads it run.
  void command(Cmd c) {
    send(std::move(c));
    EXPECT_TRUE(w_.step());
  }
  bool finished() {
    std::lock_guard lock(w_.mu);
    return w_.finished;
  }
  // Quits the session if it still runs; true when it returned true.
  bool finish() {
    // Joining happens once; later calls, including the destructor's, just return the stored
    // result.
    if (thread_.joinable()) {
      if (!finished()) tx_.send(Cmd::Quit{});
      {
        std::lock_guard lock(w_.mu);
        w_.credits += 1000;
        w_.cv.notify_all();
      }
      // The lock is released before the join, because the session thread needs it to set finished.
      thread_.join();
      std::lock_guard lock(w_.mu);
      // Leftover credits would let the next session in this world run on without waiting for the
      // test.
      w_.credits = 0;
    }
    return quit_;
  }
  EngineState state() const { return state_->copy(); }
  SharedEngineState& shared() { return *state_; }

 private:
  FakeWorld& w_;
  std::shared_ptr<SharedEngineState> state_;
  Sender<Cmd> tx_;
  std::thread thread_;
  bool quit_ = false;
};

// The same profile with its configuration's PrivateKey line taken out.
inline RelayProfile without_private_key(RelayProfile p) {
  // Erases from the key name through the end of its line: with the name at 12 and the newline at
  // 60, 49 characters go. The configuration must contain that line.
  const auto at = p.conf.find("PrivateKey");
  p.conf.erase(at, p.conf.find('\n', at) + 1 - at);
  return p;
}

inline StabilityLimits default_limits() { return StabilityLimits{20.0, 250.0, 30.0}; }

}  // namespace trelvo::testing
