/*
 * Picks an address that stands for the selected game and pings it from a background thread,
 * keeping the latest round trips for a plot. direct_ping_target makes the choice, set_direct_ping
 * hands it over, and each direct_ping_cycle copies it, sends one echo and appends the result,
 * which copy_direct_ping reads. Control and samples each have their own mutex, so the two threads
 * meet only for short copies.
 */
#include "ui/direct_ping.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "probe/icmp.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";
// The address that stands for both games' eu-west servers before any traffic is seen.
constexpr Ipv4 kLolValorantEuWest = Ipv4::of(104, 160, 141, 3);

double wall_clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max(0.0, std::chrono::duration<double>(since).count());
}

}  // namespace

void set_direct_ping(DirectPingControl& control, bool enabled, Ipv4 target) {
  std::lock_guard lock(control.lock);
  control.enabled = enabled;
  control.target = target;
}

void append_direct_ping(DirectPingSamples& samples, DirectPingSample sample) {
  std::lock_guard lock(samples.lock);
  samples.ring.push_back(sample);
  while (samples.ring.size() > kDirectPingSamples) samples.ring.pop_front();
}

std::vector<DirectPingSample> copy_direct_ping(DirectPingSamples& samples) {
  std::lock_guard lock(samples.lock);
  // The copy is finished before the lock is released, so the caller can draw from it at leisure.
  return {samples.ring.begin(), samples.ring.end()};
}

void direct_ping_cycle(const DirectPing& ping, const DirectPingIo& io) {
  bool enabled;
  Ipv4 target;
  {
    // Both fields are read under one lock, so the flag and the address come from the same
    // set_direct_ping call.
    std::lock_guard lock(ping.control->lock);
    enabled = ping.control->enabled;
    target = ping.control->target;
  }
  if (!enabled) return;
  // The echo runs with no lock held.
  std::optional<double> rtt = io.echo(target);
  // The time is taken after the echo ended; a lost reply is stored too, as a sample without a
  // value.
  append_direct_ping(*ping.samples, {io.wall_now(), rtt});
}

// Takes `ping` by value: the detached thread's own shared pointers keep control and samples alive.
void direct_ping_loop(DirectPing ping, DirectPingTiming timing) {
  auto handle = open_icmp();
  if (!handle) {
    log_warn(kTarget,
             "direct ping: {}; the ping without Trelvo is not measured (a ping socket needs "
             "net.ipv4.ping_group_range to include group {}, a raw socket needs root)",
             handle.error().message, ::getgid());
    return;
  }
  const DirectPingIo io{[&](Ipv4 to) { return icmp_echo(*handle, to, timing.timeout); }, wall_clock_seconds};
  for (;;) {
    direct_ping_cycle(ping, io);
    // The pause comes on top of the echo: with the default timing a cycle without a reply lasts
    // about 3 s, 1 for the time-out and 2 here.
    std::this_thread::sleep_for(timing.period);
  }
}

void spawn_direct_ping(const DirectPing& ping, DirectPingTiming timing) {
  try {
    start_named_thread("direct-ping", direct_ping_loop, ping, timing).detach();
  } catch (const std::system_error&) {
    // No thread, no baseline: the plot shows its empty state.
  }
}

Ipv4 route_ping_address(const GameRoute& route) {
  const std::uint32_t network = route.network();
  return Ipv4{route.prefix <= 30 ? network + 1 : network};
}

// Tries the sources in order: match servers, top servers, the fixed address, then the first
// catalog route of the region. The first two work even when the game is null.
std::optional<Ipv4> direct_ping_target(const DirectPingInputs& in) {
  if (in.status != EngineStatus::Kind::Off || in.connect_pending || !in.signed_in) return std::nullopt;
  if (!in.match_servers.empty()) return in.match_servers.front();
  if (!in.top_servers.empty()) return in.top_servers.front();
  if (!in.game) return std::nullopt;
  if ((in.game->id == "lol" || in.game->id == "valorant") && in.region == "eu-west") return kLolValorantEuWest;
  RegionRoutes routes = game_routes_for_region(*in.game, in.region);
  if (routes.routes.empty()) return std::nullopt;
  return route_ping_address(routes.routes.front());
}

}  // namespace trelvo
