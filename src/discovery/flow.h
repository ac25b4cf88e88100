#pragma once
// The flow table that the trace thread fills: one flow per remote IPv4 address of
// the watched processes.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/clock.h"
#include "platform/net.h"

namespace trelvo {

using TimePoint = Clock::time_point;

enum class Direction { Sent, Received };

struct Flow {
  Ipv4 server;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::uint64_t packets_up = 0;
  std::uint64_t packets_down = 0;
  std::uint64_t bytes = 0;
  double pps = 0;
  std::optional<TimePoint> last_seen;
  std::optional<TimePoint> window_start;
  std::uint64_t window_packets = 0;

  std::uint64_t packets() const { return packets_up + packets_down; }
};

struct FlowTable {
  std::set<std::uint32_t> watched_pids;
  std::map<Ipv4, Flow> flows;
};

// The table and its one mutex, shared by the owner and the trace thread. The
// counters let the trace thread see watched-set changes without the lock.
struct SharedFlowTable {
  std::mutex mutex;
  FlowTable table;
  std::atomic<bool> watching{false};
  std::atomic<std::uint64_t> watched_generation{0};
};

// Private, loopback, multicast and broadcast remotes never make a flow.
bool is_ignored_remote(Ipv4 remote);

void record_flow_packet(FlowTable& table, std::uint32_t pid, Ipv4 remote, std::uint16_t port,
                        std::uint32_t size, Direction direction, TimePoint now);

// Replaces the watched set (an equal set leaves everything as it was).
void set_watched_pids(SharedFlowTable& shared, std::set<std::uint32_t> pids);

// Removes flows silent for 120 s or more.
void expire_idle_flows(FlowTable& table, TimePoint now);

}  // namespace trelvo
