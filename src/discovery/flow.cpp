#include "discovery/flow.h"

#include <fmt/format.h>

#include <charconv>

namespace trelvo {

using namespace std::chrono_literals;

std::string ipv4_text(Ipv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned part = 0;
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc() || next == p || next - p > 3 || part > 255) return std::nullopt;
    p = next;
    out = out << 8 | part;
  }
  if (p != end) return std::nullopt;
  return out;
}

namespace {
bool in_net(Ipv4 a, Ipv4 net, int prefix) { return (a >> (32 - prefix)) == (net >> (32 - prefix)); }
}  // namespace

bool is_ignored_remote(Ipv4 a) {
  return in_net(a, ipv4(10, 0, 0, 0), 8) || in_net(a, ipv4(127, 0, 0, 0), 8) ||
         in_net(a, ipv4(172, 16, 0, 0), 12) || in_net(a, ipv4(192, 168, 0, 0), 16) ||
         in_net(a, ipv4(224, 0, 0, 0), 4) || a == ipv4(255, 255, 255, 255);
}

void record_flow_packet(FlowTable& table, std::uint32_t pid, Ipv4 remote, std::uint16_t port,
                        std::uint32_t size, Direction direction, TimePoint now) {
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
  shared.watched_generation += 1;
}

void expire_idle_flows(FlowTable& table, TimePoint now) {
  std::erase_if(table.flows, [&](const auto& kv) {
    const auto& seen = kv.second.last_seen;
    return seen && std::chrono::floor<std::chrono::seconds>(now - *seen) >= 120s;
  });
}

}  // namespace trelvo
