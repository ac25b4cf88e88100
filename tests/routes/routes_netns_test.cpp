// Route installation and recovery against the kernel's own route table, inside the pc
// namespace of a throwaway topology.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "netns/topo.h"
#include "platform/nat.h"
#include "platform/sys.h"
#include "platform/tun.h"
#include "routes/install.h"
#include "routes/recovery.h"
#include "routes/route_fakes.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr Ipv4 kTunnel = Ipv4::of(10, 66, 0, 2);

using testing::routes_of;

// The tunnel device as the engine brings it up.
Result<TunDevice> up_device() {
  auto dev = TunDevice::create("TrelvoHQ");
  if (!dev) return dev;
  TRELVO_TRY(dev->set_address(Ipv4::of(10, 66, 0, 2), 24));
  TRELVO_TRY(dev->set_up());
  return dev;
}

std::string routes_dev(const Topo& topo, const std::string& dev) {
  std::string out;
  ns_run(topo.pc, "ip -4 route show dev " + dev + " 2>/dev/null | cut -d' ' -f1 | sort", &out);
  return out;
}

TEST(RoutesNetns, InstallUndoAndRecoverOnTheKernelTable) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  auto dev = up_device();
  ASSERT_TRUE(dev) << dev.error().message;
  const std::uint64_t luid = dev->luid();

  auto ms = install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  ASSERT_TRUE(ms) << ms.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n198.51.100.0/24\n203.0.113.0/24\n");
  EXPECT_TRUE(load_route_journal());
  EXPECT_TRUE(nat_table_exists(own_nat_table));
  remove_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  remove_route_journal();
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");
  EXPECT_FALSE(nat_table_exists(own_nat_table));

  // The same prefix with our priority on another interface: refused, and the first
  // route added by this call is taken back.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 5.6.7.0/24 dev " + topo.pc_if + " metric 5"), 0);
  auto refused = install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "5.6.7.0/24"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("adding route 5.6.7.0/24 failed (system error ")) << refused.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(nat_table_exists(own_nat_table)) << "the undo takes the translation back";

  // A more specific route elsewhere wins the lookup: the install is undone.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 9.9.9.0/25 dev " + topo.pc_if), 0);
  auto overridden = install_game_routes(system_routes(), luid, kTunnel, routes_of({"9.9.9.0/24"}));
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().message,
            fmt::format("The system still sends 9.9.9.1 elsewhere (interface Some({})); another VPN or a more "
                        "specific route is overriding Trelvo",
                        *find_interface(topo.pc_if)));
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");

  // Left behind while the device lives: recovery removes them, and the device.
  ASSERT_TRUE(install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24"})));
  EXPECT_EQ(recover_leftover_routes(), "Recovered after an unexpected exit: 1 leftover route(s) removed.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_EQ(ns_run(topo.pc, "ip -4 route | grep -q 203.0.113"), 1);
  EXPECT_FALSE(nat_table_exists(own_nat_table));
}

// Recovery in a second process, as a second start would run it.
std::string recover_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string message = recover_leftover_routes().value_or("(none)");
    [[maybe_unused]] auto n = ::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The device lives only while a process holds it: while this process runs its tunnel, a
// second process's recovery changes nothing, whether the journal's writer is that
// process or one that has ended.
TEST(RoutesNetns, RecoveryLeavesALiveTunnelAlone) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  auto dev = up_device();
  ASSERT_TRUE(dev) << dev.error().message;
  ASSERT_TRUE(install_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"})));
  const std::string in_use = fmt::format(
      "A Trelvo tunnel is in use (process {}); its adapter and routes were left as they are.", ::getpid());

  EXPECT_EQ(recover_in_child(), in_use);
  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  journal->pid = static_cast<std::uint32_t>(ended_pid());
  ASSERT_TRUE(save_route_journal(*journal));
  EXPECT_EQ(recover_in_child(), in_use) << "the device's holder is found without the journal";

  EXPECT_TRUE(find_interface("TrelvoHQ"));
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n203.0.113.0/24\n");
  EXPECT_TRUE(std::filesystem::exists(route_journal_path()));
  EXPECT_EQ(tun_holder("TrelvoHQ"), std::nullopt) << "this process does not count itself";
  remove_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"}));
  remove_route_journal();
}

TEST(RoutesNetns, DeviceGoneMeansRoutesGone) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  {
    auto dev = up_device();
    ASSERT_TRUE(dev) << dev.error().message;
    ASSERT_TRUE(install_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"})));
  }
  EXPECT_EQ(ns_run(topo.pc, "ip -4 route | grep -q 203.0.113"), 1);
  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
}

// Another program's TUN or TAP device is another VPN whatever its name; ours and ordinary
// links are not.
TEST(RoutesNetns, ATunOrTapDeviceOfAnotherNameIsAnotherVpn) {
  TRELVO_NEED_TOPO(topo);
  auto ours = up_device();
  ASSERT_TRUE(ours) << ours.error().message;
  auto foreign = TunDevice::create("vpn" + topo.id);
  ASSERT_TRUE(foreign) << foreign.error().message;
  ASSERT_TRUE(foreign->set_up());
  const std::string tap = "tap" + topo.id;
  ASSERT_EQ(ns_run(topo.pc, "ip tuntap add mode tap name " + tap + " && ip link set " + tap + " up"), 0);
  std::set<std::string> reported, taps;
  for (const auto& a : list_ipv4_adapters()) {
    if (describe_other_vpn_adapter(a)) reported.insert(a.name);
    if (a.tun) taps.insert(a.name);
  }
  EXPECT_EQ(reported, (std::set<std::string>{"vpn" + topo.id})) << "an idle TAP device without carrier is not up";
  EXPECT_EQ(taps, (std::set<std::string>{"TrelvoHQ", "vpn" + topo.id, tap}));
  ns_run(topo.pc, "ip link del " + tap);
}

}  // namespace
}  // namespace trelvo
