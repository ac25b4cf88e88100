// The direct-ping thread inside the test topology: real round-trip times to an isp host,
// lost samples for the address that never answers, and no thread without an ICMP socket.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/capture_log.h"
#include "netns/process.h"
#include "netns/topo.h"
#include "ui/direct_ping.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

void allow_ping_sockets(bool allow) {
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << (allow ? "0 2147483647" : "1 0");
}

std::size_t count(const std::vector<DirectPingSample>& s, bool answered) {
  return std::count_if(s.begin(), s.end(), [&](const auto& x) { return x.rtt_ms.has_value() == answered; });
}

class DirectPingLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  }
};

// Runs first, before this program has any other thread, since it forks.
TEST_F(DirectPingLive, WithoutAnIcmpSocketTheThreadEndsAndSaysWhyOnce) {
  allow_ping_sockets(false);
  test::capture_log();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ordinary user whose group the namespace's ping_group_range leaves out.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    DirectPing ping;
    set_direct_ping(*ping.control, true, Ipv4::of(1, 1, 1, 1));
    direct_ping_loop(ping, {100ms, 200ms});
    auto lines = test::capture_log().take();
    if (lines.size() != 1) ::_exit(11);
    if (!lines[0].starts_with("Trelvo::ui: direct ping: ") ||
        lines[0].find("net.ipv4.ping_group_range to include group 65534") == std::string::npos)
      ::_exit(12);
    ::_exit(ping.samples->ring.empty() ? 0 : 13);
  }
  int status = test::wait_exit(child, 20s);
  if (status < 0) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
  EXPECT_EQ(status, 0) << "-1: the loop kept running; 10: no ordinary user; 11/12: the log line; 13: samples";
}

TEST_F(DirectPingLive, RecordsRoundTripsAndLostEchoes) {
  allow_ping_sockets(true);
  DirectPing ping;
  set_direct_ping(*ping.control, true, Ipv4::of(1, 1, 1, 1));
  // The program's 2 s period, shortened for the test; the time-out stays at 1 s.
  spawn_direct_ping(ping, {50ms, 1000ms});
  auto samples = [&] { return copy_direct_ping(*ping.samples); };
  ASSERT_TRUE(test::wait_until([&] { return count(samples(), true) >= 3; }, 30s)) << "no replies from 1.1.1.1";
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& s : samples()) {
    ASSERT_TRUE(s.rtt_ms) << "1.1.1.1 answers every echo";
    EXPECT_GT(*s.rtt_ms, 0.0);
    EXPECT_LT(*s.rtt_ms, 1000.0);
    EXPECT_NEAR(s.time, now, 60.0) << "wall-clock Unix seconds";
  }

  set_direct_ping(*ping.control, true, Ipv4::of(203, 0, 113, 250));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return count(samples(), false) >= 2; }, 30s)) << "no lost samples";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "each lost echo waits its 1 s time-out";
  auto lost = samples();
  std::erase_if(lost, [](const auto& s) { return s.rtt_ms.has_value(); });
  EXPECT_GE(lost[1].time - lost[0].time, 1.0);

  // Disabled: once the cycle in flight is done the ring stops growing and keeps its samples.
  set_direct_ping(*ping.control, false, Ipv4{});
  std::this_thread::sleep_for(1500ms);
  const std::size_t kept = samples().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(samples().size(), kept);
  EXPECT_GE(count(samples(), true), 3u);
}

}  // namespace
}  // namespace trelvo
