// What the trace thread costs while a sender pushes 10,000 datagrams per second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "live_support.h"
#include "netns/topo.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

struct Share {
  double cpu_ms_per_s;
  std::uint64_t datagrams;
};

// CPU time of the trace thread per second of wall time, over `span`.
Share measure(Discovery& d, std::chrono::milliseconds span, Ipv4 server) {
  auto packets = [&] {
    std::lock_guard lock(d.flow_table->mutex);
    auto it = d.flow_table->table.flows.find(server);
    return it == d.flow_table->table.flows.end() ? 0 : it->second.packets();
  };
  const auto cpu0 = d.trace->thread_cpu_time();
  const auto p0 = packets();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto cpu = d.trace->thread_cpu_time() - cpu0;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  return {std::chrono::duration<double, std::milli>(cpu).count() / wall.count(), packets() - p0};
}

TEST(DiscoveryCost, TraceThreadAtTenThousandDatagramsPerSecond) {
  TRELVO_NEED_TOPO(topo);
  const Ipv4 server = Ipv4::of(203, 0, 113, 77);
  pid_t sender = live::spawn_sender({{server, 27015}}, 1ms, 10, 20s);
  auto d = new_discovery(live::test_session("cost"));
  start_discovery(d);
  ASSERT_TRUE(d.trace) << d.error.value_or("");

  std::this_thread::sleep_for(300ms);
  const Share idle = measure(d, 1500ms, server);  // nothing watched
  set_watched_pids(d, {static_cast<std::uint32_t>(sender)});
  std::this_thread::sleep_for(300ms);
  const Share watched = measure(d, 3000ms, server);
  const auto drops = d.trace->kernel_drops();
  live::end_process(sender);
  stop_discovery(d);

  // Per datagram, the thread's own CPU time, so a busy machine barely moves it.
  const double us_per_datagram = watched.cpu_ms_per_s * 3000.0 / static_cast<double>(std::max<std::uint64_t>(1, watched.datagrams));
  std::printf("etw thread at 10,000 datagrams/s: %.1f ms CPU per second watched (%.2f%% of one core, %.2f us per "
              "datagram), %.1f ms per second with nothing watched; %llu datagrams counted in 3 s, %llu dropped\n",
              watched.cpu_ms_per_s, watched.cpu_ms_per_s / 10, us_per_datagram, idle.cpu_ms_per_s,
              static_cast<unsigned long long>(watched.datagrams), static_cast<unsigned long long>(drops));
  EXPECT_EQ(idle.datagrams, 0u);
  // A loaded machine sends fewer than 30,000 in 3 s; what was sent must be counted.
  EXPECT_GT(watched.datagrams, 3000u);
  EXPECT_EQ(drops, 0u);
  // A loose ceiling (the figure above is the measurement) that trips on a fault such as a
  // fresh look at the sockets per datagram, which costs a millisecond and more.
  EXPECT_LT(us_per_datagram, 60.0);
}

}  // namespace
}  // namespace trelvo
