/*
 * Counts packets and bytes per remote address and measures each flow's rate; the packet and expiry
 * functions leave locking to the caller, while set_watched_pids takes the mutex itself.
 */
#include "discovery/flow.h"

namespace trelvo {

using namespace std::chrono_literals;

namespace {
constexpr Ipv4Net ignored_remotes[] = {
    {Ipv4::of(10, 0, 0, 0), 8},    {Ipv4::of(127, 0, 0, 0), 8}, {Ipv4::of(172, 16, 0, 0), 12},
    {Ipv4::of(192, 168, 0, 0), 16}, {Ipv4::of(224, 0, 0, 0), 4}, {Ipv4::of(255, 255, 255, 255), 32},
};
}  // namespace

bool is_ignored_remote(Ipv4 a) {
  for (const auto& net : ignored_remotes)
    if (net.contains(a)) return true;
  return false;
}

void record_flow_packet(FlowTable& table, std::uint32_t pid, Ipv4 remote, std::uint16_t port,
                        std::uint32_t size, Direction direction, TimePoint now) {
  // Checked again here, since the set may have changed after the owner was looked up.
  if (!table.watched_pids.contains(pid) || is_ignored_remote(remote)) return;
  Flow& f = table.flows[remote];
  f.server = remote;
  (direction == Direction::Sent ? f.packets_up : f.packets_down) += 1;
  f.bytes += size;
  f.pid = pid;
  f.port = port;
  f.last_seen = now;
  f.window_packets += 1;
  if (!f.window_start) f.window_start = now;
  // The rate is renewed only when a packet arrives at least 2 s after the window opened: 50
  // packets over 2.5 s give 20 per second. Until the first window closes it stays 0.
  const std::chrono::duration<double> span = now - *f.window_start;
  if (span >= 2s) {
    f.pps = static_cast<double>(f.window_packets) / span.count();
    f.window_packets = 0;
    f.window_start = now;
  }
}

void set_watched_pids(SharedFlowTable& shared, std::set<std::uint32_t> pids) {
  std::lock_guard lock(shared.mutex);
  if (shared.table.watched_pids == pids) return;
  shared.table.watched_pids = std::move(pids);
  shared.watching = !shared.table.watched_pids.empty();
  // The next owner lookup sees a new number and looks at the sockets again.
  shared.watched_generation += 1;
}

void expire_idle_flows(FlowTable& table, TimePoint now) {
  std::erase_if(table.flows, [&](const auto& kv) {
    const auto& seen = kv.second.last_seen;
    return seen && std::chrono::floor<std::chrono::seconds>(now - *seen) >= 120s;
  });
}

}  // namespace trelvo
