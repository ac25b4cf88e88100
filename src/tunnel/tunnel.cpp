#include "tunnel/tunnel.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "core/wg_conf.h"
#include "tunnel/wg_setup.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::tunnel";
constexpr std::size_t thread_buffer_size = 65'600;
constexpr std::uint32_t multipath_mtu_cap = 1400;
// Datagrams tun-in takes from a path in one system call.
constexpr std::size_t receive_batch = 8;
constexpr int packet_thread_nice = -10;

std::uint32_t address_at(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}

std::uint32_t destination_of(std::span<const std::uint8_t> p) { return address_at(p, 16); }

bool holds(std::span<const GameRoute> routes, std::uint32_t address) {
  for (const auto& r : routes)
    if (r.contains_address(address)) return true;
  return false;
}

enum class Source { game, admitted, foreign };

Source source_kind(TunnelShared& s, std::uint32_t address) {
  std::shared_lock lock(s.routes_mu);
  if (holds(s.game_routes, address)) return Source::game;
  return holds(s.admitted, address) ? Source::admitted : Source::foreign;
}

const GameRoute* narrowest_route(std::span<const GameRoute> routes, std::uint32_t address) {
  const GameRoute* best = nullptr;
  for (const auto& r : routes)
    if (r.contains_address(address) && (!best || r.prefix > best->prefix)) best = &r;
  return best;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The packet threads carry a game's traffic: on a busy machine they are scheduled ahead
// of ordinary work, so a packet does not wait behind someone's build. Best effort (it
// needs the rights the tunnel runs with).
void favour_packet_thread() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), packet_thread_nice);
}

// A thread that ends while the tunnel runs leaves it unable to carry game traffic.
void thread_ended(TunnelShared& s, std::string_view thread, std::string_view error) {
  if (s.stop.load()) return;
  log_warn(target, "{} ended: {}", thread, error);
  std::lock_guard lock(s.ended_mu);
  if (!s.thread_ended) s.thread_ended = fmt::format("{} ended: {}", thread, error);
}

// Runs one packet thread; an exception ends it like an error would.
template <typename F>
void guarded(std::shared_ptr<TunnelShared> s, const char* thread, F body) {
  try {
    body(s);
    thread_ended(*s, thread, "the thread stopped");
  } catch (const std::exception& e) {
    thread_ended(*s, thread, e.what());
  }
}

// After a wait the packet goes out at once; what the device had queued behind it is
// encrypted into one batch, sent when the device runs dry or the batch is full, so a
// burst crosses the stack in few system calls.
void tun_out_main(std::shared_ptr<TunnelShared> s) {
  name_thread("tun-out");
  favour_packet_thread();
  std::vector<std::uint8_t> in(thread_buffer_size);
  DatagramBatch batch;
  bool waited = true;
  while (!s->stop.load(std::memory_order_relaxed)) {
    auto n = waited ? s->device->read(in) : s->device->try_read(in);
    if (!n && !waited && n.error().code == EAGAIN) {
      send_batch_on_paths(s->paths, batch);
      waited = true;
      continue;
    }
    if (!n) {
      if (n.error().code != ECANCELED) thread_ended(*s, "tun-out", n.error().message);
      break;
    }
    const bool now = std::exchange(waited, false);
    const std::span<std::uint8_t> packet(in.data(), *n);
    bool game = false;
    {
      std::shared_lock lock(s->routes_mu);
      if (outbound_filtered(packet, s->game_routes)) continue;
      game = holds(s->game_routes, destination_of(packet));
    }
    if (game) s->counters.game_tx_packets.fetch_add(1, std::memory_order_relaxed);
    const auto room = batch.room();
    WgResult r;
    {
      std::lock_guard lock(s->wg_mu);
      r = s->wireguard->encapsulate(packet, room);
    }
    if (r.op != WgOp::ToNetwork) continue;
    if (r.data.data() != room.data()) std::memmove(room.data(), r.data.data(), r.data.size());
    batch.push(r.data.size());
    if (now || batch.full()) send_batch_on_paths(s->paths, batch);
  }
  send_batch_on_paths(s->paths, batch);
}

void note_handshake_message(TunnelShared& s) {
  {
    std::lock_guard lock(s.handshake_mu);
    ++s.handshake_messages;
  }
  s.handshake_cv.notify_all();
}

void tun_in_main(std::shared_ptr<TunnelShared> s) {
  name_thread("tun-in");
  favour_packet_thread();
  // Left uninitialised: the kernel writes only what arrives, so untouched pages stay free.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[receive_batch * thread_buffer_size]);
  std::array<std::span<std::uint8_t>, receive_batch> slots;
  for (std::size_t i = 0; i < receive_batch; ++i)
    slots[i] = std::span(in.get() + i * thread_buffer_size, thread_buffer_size);
  std::array<std::size_t, receive_batch> sizes{};
  std::vector<std::uint8_t> scratch(thread_buffer_size);
  InboundWindows windows;
  windows.per_path.resize(s->paths.sockets.size());
  while (!s->stop.load(std::memory_order_relaxed)) {
    const auto ready = wait_paths_readable(s->paths, 100);
    for (auto path : ready) {
      auto n = s->paths.sockets[path].recv_waiting(slots, sizes);
      if (!n) {
        if (!is_timeout(n.error())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      bool handshake = false;
      for (std::size_t i = 0; i < *n; ++i) {
        const auto datagram = slots[i].first(sizes[i]);
        handshake = handshake || !is_transport_data(datagram);
        handle_relay_datagram(*s, windows, path, datagram, scratch);
      }
      if (handshake) note_handshake_message(*s);
    }
  }
}

void tun_timers_main(std::shared_ptr<TunnelShared> s) {
  name_thread("tun-timers");
  std::vector<std::uint8_t> out(thread_buffer_size);
  while (!s->stop.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(s->wg_mu);
    auto r = s->wireguard->update_timers(out);
    if (r.op == WgOp::Error && r.error == WgError::ConnectionExpired)
      r = s->wireguard->format_handshake_initiation(out, false);
    if (r.op == WgOp::ToNetwork) (void)send_on_paths(s->paths, r.data);
  }
}

// A late datagram takes back the gap it left, so a path that only reorders loses nothing.
// The engine takes the counter each minute; a late one after that finds it at 0.
void count_path(UdpPaths& p, std::size_t path, WindowVerdict v) {
  if (v.accepted) p.path_received[path].fetch_add(1, std::memory_order_relaxed);
  if (v.gap > v.late) p.path_lost[path].fetch_add(v.gap - v.late, std::memory_order_relaxed);
  if (v.late > v.gap) {
    auto& lost = p.path_lost[path];
    std::uint64_t now = lost.load(std::memory_order_relaxed);
    while (now > 0 && !lost.compare_exchange_weak(now, now - std::min<std::uint64_t>(now, v.late - v.gap),
                                                   std::memory_order_relaxed)) {
    }
  }
}

// Only what the game's servers or the relay itself sent reaches the system: the relay
// forwards whatever the internet sends to our tunnel address.
void deliver_inbound(TunnelShared& s, const WgResult& r) {
  const std::span<std::uint8_t> packet = r.data;
  if (Ipv4{r.source_v4} == s.probe_ip) {
    if (auto seq = tunnel_ping_reply_seq(packet)) {
      deliver_ping_reply(s.pending_pings, *seq, std::chrono::steady_clock::now());
      return;
    }
  } else if (const auto kind = source_kind(s, r.source_v4); kind == Source::game) {
    s.counters.game_rx_packets.fetch_add(1, std::memory_order_relaxed);
  } else if (kind == Source::foreign) {
    s.counters.foreign_source_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (auto w = s.device->write(packet); !w) {
    s.counters.refused_by_windows.fetch_add(1, std::memory_order_relaxed);
    log_warn(target, "tunnel: could not hand a packet to the system: {}", w.error().message);
  }
}

std::string port_list(const std::vector<std::uint16_t>& ports) { return fmt::format("[{}]", fmt::join(ports, ", ")); }

}  // namespace

bool outbound_filtered(std::span<const std::uint8_t> p, std::span<const GameRoute> routes) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return true;
  if (p[16] >= 224 && p[16] <= 239) return true;
  if (p[19] != 255) return false;
  const std::uint32_t d = destination_of(p);
  if (d == 0xffffffff) return true;
  // A /31 or /32 has no broadcast address; a .255 outside every route is no game server's.
  const GameRoute* r = narrowest_route(routes, d);
  return !r || (r->prefix <= 30 && r->last() == d);
}

void handle_relay_datagram(TunnelShared& s, InboundWindows& w, std::size_t path, std::span<const std::uint8_t> d,
                           std::span<std::uint8_t> scratch) {
  const bool transport = is_transport_data(d);
  WindowVerdict global{};
  if (transport) {
    global = check_receive_window(w.global, d);
    if (!global.accepted) {
      // A copy of a datagram that already arrived authenticated on another path still
      // counts for this path; anything else the window refuses is dropped unseen.
      if (receive_window_has_seen(w.global, d))
        count_path(s.paths, path, update_receive_window(w.per_path[path], d));
      return;
    }
  }
  const auto from = sender_ip(s.endpoint);
  std::lock_guard lock(s.wg_mu);
  auto r = s.wireguard->decapsulate(from, d, scratch);
  // The windows move only for a datagram that proved itself, so a forged counter far
  // ahead cannot make the real traffic look old.
  if (transport && r.op != WgOp::Error) {
    commit_receive_window(w.global, d);
    s.counters.down_expected.fetch_add(1 + global.gap - global.late, std::memory_order_relaxed);
    s.counters.down_gaps.fetch_add(global.gap, std::memory_order_relaxed);
    s.counters.down_late.fetch_add(global.late, std::memory_order_relaxed);
    count_path(s.paths, path, update_receive_window(w.per_path[path], d));
  }
  for (;;) {
    switch (r.op) {
      case WgOp::ToNetwork:
        (void)send_on_paths(s.paths, r.data);
        r = s.wireguard->decapsulate(from, {}, scratch);
        continue;
      case WgOp::Error:
        if (r.error != WgError::DuplicateCounter && r.error != WgError::WrongIndex &&
            r.error != WgError::NoCurrentSession)
          log_debug(target, "decapsulate: {}", wg_error_name(r.error));
        return;
      case WgOp::ToTunnelV4:
        deliver_inbound(s, r);
        return;
      case WgOp::ToTunnelV6:
      case WgOp::Done:
        return;
    }
  }
}

std::uint32_t tunnel_mtu(std::uint32_t configured, bool multipath) {
  return multipath ? std::min(configured, multipath_mtu_cap) : configured;
}

Tunnel::~Tunnel() { drop_tunnel(*this); }

Result<std::unique_ptr<Tunnel>> start_tunnel(TunnelDriver& driver, const WgConf& conf, const SocketAddress& endpoint,
                                             Ipv4 probe_ip, std::vector<GameRoute> game_routes,
                                             std::vector<std::uint16_t> multipath_ports) {
  remove_leftover_adapter(driver);
  if (driver.exists(tunnel_adapter_name))
    if (auto pid = driver.holder(tunnel_adapter_name))
      return fail(fmt::format("Failed to create the tunnel adapter: a Trelvo tunnel is in use (process {})", *pid));
  auto t = std::make_unique<Tunnel>();
  auto s = std::make_shared<TunnelShared>();
  t->shared = s;
  t->endpoint = s->endpoint = endpoint;
  t->address = s->address = Ipv4::of(conf.address[0], conf.address[1], conf.address[2], conf.address[3]);
  t->probe_ip = s->probe_ip = probe_ip;

  auto dev = driver.create(tunnel_adapter_name);
  if (!dev) return fail(fmt::format("Failed to create the tunnel adapter: {}", dev.error().message));
  s->device = std::move(*dev);
  t->luid = s->device->luid();

  // The address alone: a prefix route would carry the LAN, or anyone's traffic, into the relay.
  if (auto r = s->device->set_address(t->address, 32); !r) return fail(r.error());

  const std::uint32_t wanted = tunnel_mtu(conf.mtu, !multipath_ports.empty());
  auto mtu = s->device->set_mtu(wanted);
  if (!mtu) return fail(mtu.error());
  if (*mtu != wanted) log_warn(target, "adapter MTU is {}, expected {}", *mtu, wanted);
  t->mtu = *mtu;

  auto paths = multipath_ports.empty() ? open_paths(std::span(&endpoint, 1), std::nullopt)
                                       : open_multipath_paths(endpoint, multipath_ports);
  if (!paths) return fail(fmt::format("UDP socket to the relay: {}", paths.error().message));
  s->paths = std::move(*paths);

  auto wg = create_wg_state(conf, true);
  if (!wg) return fail(fmt::format("WireGuard setup: {}", wg.error().message));
  s->wireguard = std::move(*wg);
  s->game_routes = std::move(game_routes);

  {
    std::vector<std::uint8_t> out(2048);
    std::lock_guard lock(s->wg_mu);
    auto r = s->wireguard->format_handshake_initiation(out, false);
    if (r.op == WgOp::ToNetwork) (void)send_on_paths(s->paths, r.data);
  }

  try {
    t->threads.push_back(start_named_thread("tun-out", guarded<decltype(&tun_out_main)>, s, "tun-out", &tun_out_main));
    t->threads.push_back(start_named_thread("tun-in", guarded<decltype(&tun_in_main)>, s, "tun-in", &tun_in_main));
    t->threads.push_back(start_named_thread("tun-timers", tun_timers_main, s));
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed to start the tunnel threads: {}", e.what()));
  }

  log_info(target, "tunnel adapter up (luid {:#x}, mtu {}), relay {}{}", t->luid, t->mtu, endpoint.text(),
           multipath_ports.empty()
               ? std::string()
               : fmt::format(", multipath x{} via ports {}", multipath_ports.size(), port_list(multipath_ports)));
  return t;
}

void stop_tunnel(Tunnel& t) {
  if (!t.shared || t.shared->stop.exchange(true)) return;
  note_handshake_message(*t.shared);  // a waiter sees the stop
  if (t.shared->device) t.shared->device->wake();
  if (t.threads.empty()) return;
  for (auto& th : t.threads)
    if (th.joinable()) th.join();
  log_info(target, "tunnel adapter stopped");
}

void drop_tunnel(Tunnel& t) {
  if (!t.shared || t.dropped) return;
  stop_tunnel(t);
  t.dropped = true;
  t.shared->paths.sockets.clear();
  t.shared->paths.fds.clear();
  t.shared->device.reset();
}

void add_tunnel_routes(Tunnel& t, const std::vector<GameRoute>& routes) {
  std::unique_lock lock(t.shared->routes_mu);
  t.shared->game_routes.insert(t.shared->game_routes.end(), routes.begin(), routes.end());
}

void admit_tunnel_sources(Tunnel& t, const std::vector<GameRoute>& routes) {
  std::unique_lock lock(t.shared->routes_mu);
  t.shared->admitted.insert(t.shared->admitted.end(), routes.begin(), routes.end());
}

std::optional<std::string> tunnel_thread_ended(Tunnel& t) {
  std::lock_guard lock(t.shared->ended_mu);
  return t.shared->thread_ended;
}

std::optional<std::chrono::nanoseconds> tunnel_time_since_handshake(Tunnel& t) {
  std::lock_guard lock(t.shared->wg_mu);
  return t.shared->wireguard->time_since_last_handshake();
}

}  // namespace trelvo
