#pragma once
// The engine against real relays: profiles built from the topology, waits on the engine
// state, datagrams through the tunnel, and counts of what a connection leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/wg_conf.h"
#include "engine/engine.h"
#include "netns/topo.h"
#include "platform/udp.h"
#include "routes/route_fakes.h"
#include "support/threads.h"

namespace trelvo::testing {

using namespace std::chrono_literals;

inline const std::vector<std::uint16_t> kForwarderPorts = {443, 4500, 51005};

inline RelayProfile topo_profile(const Topo& topo, std::size_t k, const std::string& label, bool multipath) {
  WgConfText t;
  t.private_key = topo.client_private;
  t.address = topo.client_address + "/24";
  t.public_key = topo.relays.at(k).public_key;
  t.endpoint = topo.relays.at(k).endpoint;
  return RelayProfile{label, "eu-west", wg_conf_text(t), "", multipath ? kForwarderPorts : std::vector<std::uint16_t>{}};
}

inline Cmd::Connect topo_connect(std::vector<RelayProfile> relays) {
  return Cmd::Connect{"Game", "Test region", std::move(relays), routes_of({"203.0.113.0/24"}),
                      StabilityLimits{20.0, 250.0, 30.0}};
}

// Polls the state until `ok` holds; the last copy either way.
inline EngineState wait_state(EngineHandle& h, const std::function<bool(const EngineState&)>& ok,
                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = h.state->copy();
    if (ok(s) || std::chrono::steady_clock::now() > end) return s;
    std::this_thread::sleep_for(10ms);
  }
}

inline bool is_active(const EngineState& s) { return s.status == EngineStatus::active(); }
// Off after a session was started (the status of a Connect is never Off at its start).
inline bool is_off_after(const EngineState& s, std::size_t events) {
  return s.status == EngineStatus::off() && s.events.size() > events;
}

// A datagram to ip:7 on isp, true when it came back within the time-out.
inline bool udp_echo(const std::string& ip, std::chrono::milliseconds timeout = 300ms) {
  auto sock = UdpSocket::open();
  if (!sock) return false;
  const auto to = SocketAddress::from_v4(*Ipv4::parse(ip), 7);
  const std::string text = "trelvo-engine-test";
  std::vector<std::uint8_t> out(text.begin(), text.end()), in(256);
  if (!sock->send_to(out, to)) return false;
  SocketAddress from;
  auto n = sock->recv_from(in, from, timeout);
  return n && *n == out.size() && from == to;
}

inline void quit_engine(EngineHandle& h) {
  h.cmd_tx.send(Cmd::Quit{});
  EngineDone d;
  EXPECT_EQ(h.done_rx.recv_timeout(30s, d), RecvStatus::Ok);
}

inline int count_lines(const Topo& topo, const std::string& command) {
  std::string out;
  ns_run(topo.pc, command, &out);
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

inline std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What a connection could leave behind in this process and in the pc namespace.
struct Leftovers {
  int routes = 0, tun_devices = 0;
  std::size_t fds = 0, threads = 0;
  bool operator==(const Leftovers&) const = default;
};

// With `threads`, the thread count is taken once it has come down to that number: the
// kernel lists a joined thread until its exit is through.
inline Leftovers leftovers(const Topo& topo, std::optional<std::size_t> threads = std::nullopt) {
  return Leftovers{count_lines(topo, "ip -4 route show table all"), count_lines(topo, "ip -o link show type tun"),
                   entries_in("/proc/self/fd"),
                   threads ? test::thread_count_reaching(*threads) : test::thread_count()};
}

inline void PrintTo(const Leftovers& l, std::ostream* os) {
  *os << "routes " << l.routes << ", tun " << l.tun_devices << ", fds " << l.fds << ", threads " << l.threads;
}

}  // namespace trelvo::testing
