// Route installation and recovery against the kernel's own route table, inside the pc
// namespace of a throwaway topology.
#include <gtest/gtest.h>
#include <unistd.h>

#include "netns/topo.h"
#include "platform/tun.h"
#include "routes/install.h"
#include "routes/recovery.h"
#include "routes/route_fakes.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using testing::routes_of;

std::string routes_dev(const Topo& topo, const std::string& dev) {
  std::string out;
  ns_run(topo.pc, "ip -4 route show dev " + dev + " 2>/dev/null | cut -d' ' -f1 | sort", &out);
  return out;
}

TEST(RoutesNetns, InstallUndoAndRecoverOnTheKernelTable) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  auto dev = TunDevice::create("TrelvoHQ");
  ASSERT_TRUE(dev) << dev.error().message;
  ASSERT_TRUE(dev->set_address(Ipv4::of(10, 66, 0, 2), 24));
  ASSERT_TRUE(dev->set_up());
  const std::uint64_t luid = dev->luid();

  auto ms = install_game_routes(system_routes(), luid, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  ASSERT_TRUE(ms) << ms.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n198.51.100.0/24\n203.0.113.0/24\n");
  EXPECT_TRUE(load_route_journal());
  remove_game_routes(system_routes(), luid, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  remove_route_journal();
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");

  // The same prefix with our priority on another interface: refused, and the first
  // route added by this call is taken back.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 5.6.7.0/24 dev " + topo.pc_if + " metric 5"), 0);
  auto refused = install_game_routes(system_routes(), luid, routes_of({"203.0.113.0/24", "5.6.7.0/24"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("adding route 5.6.7.0/24 failed (system error ")) << refused.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));

  // A more specific route elsewhere wins the lookup: the install is undone.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 9.9.9.0/25 dev " + topo.pc_if), 0);
  auto overridden = install_game_routes(system_routes(), luid, routes_of({"9.9.9.0/24"}));
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().message,
            fmt::format("The system still sends 9.9.9.1 elsewhere (interface Some({})); another VPN or a more "
                        "specific route is overriding Trelvo",
                        *find_interface(topo.pc_if)));
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "10.66.0.0/24\n");

  // Left behind while the device lives: recovery removes them, and the device.
  ASSERT_TRUE(install_game_routes(system_routes(), luid, routes_of({"203.0.113.0/24"})));
  EXPECT_EQ(recover_leftover_routes(), "Recovered after an unexpected exit: 1 leftover route(s) removed.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_EQ(ns_run(topo.pc, "ip -4 route | grep -q 203.0.113"), 1);
}

TEST(RoutesNetns, DeviceGoneMeansRoutesGone) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  {
    auto dev = TunDevice::create("TrelvoHQ");
    ASSERT_TRUE(dev) << dev.error().message;
    ASSERT_TRUE(dev->set_address(Ipv4::of(10, 66, 0, 2), 24));
    ASSERT_TRUE(dev->set_up());
    ASSERT_TRUE(install_game_routes(system_routes(), dev->luid(), routes_of({"203.0.113.0/24"})));
  }
  EXPECT_EQ(ns_run(topo.pc, "ip -4 route | grep -q 203.0.113"), 1);
  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
}

}  // namespace
}  // namespace trelvo
