// The monitor in topology T: its region names resolve through the test's own hosts file to a
// TCP listener in isp, to an address that drops everything, or not at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mode_child.h"
#include "modes/modes.h"
#include "modes/monitor/monitor.h"
#include "netns/topo.h"
#include "platform/tcp.h"
#include "netns/process.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MonitorLive, OneCycleOfRegionAndTargetRowsAppended) {
  TRELVO_NEED_TOPO(topo);
  ASSERT_EQ(ns_run(topo.isp,
                   "python3 -c 'import socket\n"
                   "s = socket.create_server((\"203.0.113.10\", 443))\n"
                   "while True: s.accept()[0].close()' >/dev/null 2>&1 &"),
            0);
  test::TempDir dir("monitor");
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  {
    std::ofstream hosts(dir.path / "hosts");
    hosts << "127.0.0.1 localhost\n";
    for (std::size_t i = 0; i < 9; ++i) hosts << "203.0.113.10 " << kMonitorRegions[i].host << "\n";
    hosts << "203.0.113.250 " << kMonitorRegions[9].host << "\n";  // drops every datagram and segment
    // The last region is in neither the hosts file nor the isp's DNS stub.
  }
  { std::ofstream(home / "monitor.csv") << std::string(kMonitorHeader) << "\nold row\n"; }
  const auto listener = SocketAddress::from_v4(Ipv4::of(203, 0, 113, 10), 443);
  for (int i = 0; i < 100 && !TcpSocket::connect(listener, 500ms); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(TcpSocket::connect(listener, 500ms)) << "the listener in isp did not come up";

  test::ModeChildOptions opts{home, (dir.path / "hosts").string(), {{kMonitorCycleTestSetting, "1"}}};
  pid_t monitor = test::start_mode_child(opts, [] {
    return run_monitor({"trelvo", "--monitor", "--hours", "0.0005", "--target", "dns,eu=9.9.9.9", "--target",
                        "bad=host.test"});
  });
  ASSERT_EQ(test::wait_child(monitor, 90s), 0);

  const auto lines = test::lines_of(test::read_text(home / "monitor.csv"));
  ASSERT_EQ(lines.size(), 2u + 12u) << test::read_text(home / "monitor.csv");
  EXPECT_EQ(lines[0], kMonitorHeader);
  EXPECT_EQ(lines[1], "old row");
  const std::string when = lines[2].substr(0, 16);
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 17), when + ",") << lines[i];
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string& row = lines[2 + i];
    EXPECT_EQ(row.rfind(when + "," + kMonitorRegions[i].label + ",tcp,", 0), 0u) << row;
    EXPECT_EQ(row.substr(row.size() - 2), ",0") << row;
    EXPECT_EQ(row.find(",0.0,0.0,0.0,"), std::string::npos) << row;  // real times
  }
  EXPECT_EQ(lines[11], when + ",aws-milan,tcp,0.0,0.0,0.0,0.0,100");
  EXPECT_EQ(lines[12], when + ",aws-frankfurt,tcp,,,,,100");
  EXPECT_EQ(lines[13].rfind(when + ",\"dns,eu\",icmp,", 0), 0u) << lines[13];
  EXPECT_EQ(lines[13].substr(lines[13].size() - 2), ",0") << lines[13];
}

}  // namespace
}  // namespace trelvo
