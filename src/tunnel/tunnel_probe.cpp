/*
 * Measures the tunnel with single pings and exposes its handshake state. A ping is entered in the
 * shared table, encrypted under the protocol lock and sent on the paths; the caller then blocks on
 * a channel until the reply is delivered or the time runs out. The table lock and the protocol
 * lock are never held together here.
 */
#include "tunnel/tunnel_probe.h"

#include <thread>
#include <vector>

namespace trelvo {

std::optional<double> ping_through_tunnel(Tunnel& t, std::chrono::milliseconds timeout) {
  auto& s = *t.shared;
  const std::uint16_t seq = s.ping_seq.fetch_add(1);
  const auto packet = build_tunnel_ping(s.address.value, s.probe_ip.value, tunnel_ping_id, seq);
  auto [tx, rx] = make_channel<double>();
  {
    // The entry goes in before the packet leaves, so even a very fast reply finds it.
    std::lock_guard lock(s.pending_pings.mu);
    const auto now = std::chrono::steady_clock::now();
    expire_pending_pings(s.pending_pings.table, now);
    s.pending_pings.table.insert_or_assign(seq, PendingPing{now, std::move(tx)});
  }
  // Takes the table lock itself, so it must run outside any block that holds it.
  auto forget = [&] {
    std::lock_guard lock(s.pending_pings.mu);
    s.pending_pings.table.erase(seq);
  };
  std::array<std::uint8_t, 256> out{};
  WgResult r;
  {
    std::lock_guard lock(s.wg_mu);
    r = s.wireguard->encapsulate(packet, out);
  }
  if (r.op == WgOp::ToNetwork) {
    s.counters.pings_sent.fetch_add(1);
    if (!send_on_paths(s.paths, r.data)) {
      forget();
      return std::nullopt;
    }
  }
  // Also covers a ping held back until a handshake completes and sent later.
  double rtt = 0;
  if (rx.recv_timeout(timeout, rtt) == RecvStatus::Ok) {
    s.counters.pings_answered.fetch_add(1);
    return rtt;
  }
  forget();
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> wait_handshake(Tunnel& t, std::chrono::milliseconds timeout) {
  auto& s = *t.shared;
  // Fixed once, so wake-ups that bring no completed handshake do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s.handshake_mu);
      // The count is read before the age: a handshake message counted between the two makes the
      // wait below return at once instead of being missed.
      seen = s.handshake_messages;
    }
    if (auto age = tunnel_time_since_handshake(t)) return age;
    // Woken by tun-in as soon as a handshake message has been handled.
    std::unique_lock lock(s.handshake_mu);
    if (!s.handshake_cv.wait_until(lock, deadline, [&] { return s.handshake_messages != seen || s.stop.load(); }))
      return std::nullopt;
    if (s.stop.load()) return std::nullopt;
  }
}

void force_handshake(Tunnel& t) {
  auto& s = *t.shared;
  std::array<std::uint8_t, 256> out{};
  std::lock_guard lock(s.wg_mu);
  auto r = s.wireguard->format_handshake_initiation(out, true);
  if (r.op == WgOp::ToNetwork) (void)send_on_paths(s.paths, r.data);
}

std::optional<std::uint32_t> tunnel_handshake_rtt(Tunnel& t) {
  std::lock_guard lock(t.shared->wg_mu);
  return t.shared->wireguard->stats().rtt_ms;
}

}  // namespace trelvo
