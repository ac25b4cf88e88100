// Route installation and recovery against the kernel's own route table, inside the pc
// namespace of a throwaway topology.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "netns/foreign_tun.h"
#include "netns/topo.h"
#include "netns/tracking.h"
#include "platform/nat.h"
#include "platform/sys.h"
#include "platform/tun.h"
#include "platform/udp.h"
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

// The game routes on the device, in our own table.
std::string routes_dev(const Topo& topo, const std::string& dev) {
  std::string out;
  ns_run(topo.pc, "ip -4 route show table 21586 dev " + dev + " 2>/dev/null | cut -d' ' -f1 | sort", &out);
  return out;
}

int count_lines(const Topo& topo, const std::string& command) {
  std::string out;
  ns_run(topo.pc, command, &out);
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

int own_rules(const Topo& topo) { return count_lines(topo, "ip rule show | grep 'lookup 21586'"); }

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

TEST(RoutesNetns, InstallUndoAndRecoverOnTheKernelTable) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  auto dev = up_device();
  ASSERT_TRUE(dev) << dev.error().message;
  const std::uint64_t luid = dev->luid();

  auto ms = install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  ASSERT_TRUE(ms) << ms.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "198.51.100.0/24\n203.0.113.0/24\n");
  EXPECT_EQ(count_lines(topo, "ip -4 route show table main | grep -e 203.0.113 -e 198.51.100"), 0)
      << "the main table, which forwarded traffic and other users take, stays as it was";
  EXPECT_EQ(count_lines(topo, "ip rule show | grep 'iif lo uidrange 0-0 lookup 21586 proto 116'"), 1);
  EXPECT_TRUE(load_route_journal());
  EXPECT_TRUE(nat_table_exists(own_nat_table));
  remove_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  remove_route_journal();
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "");
  EXPECT_EQ(own_rules(topo), 0);
  EXPECT_FALSE(nat_table_exists(own_nat_table));

  // The same prefix with our priority on another interface: refused, and the first
  // route added by this call is taken back.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 5.6.7.0/24 dev " + topo.pc_if + " metric 5 table 21586"), 0);
  auto refused = install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24", "5.6.7.0/24"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("adding route 5.6.7.0/24 failed (system error ")) << refused.error().message;
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "");
  EXPECT_EQ(own_rules(topo), 0);
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(nat_table_exists(own_nat_table)) << "the undo takes the translation back";
  ns_run(topo.pc, "ip route del 5.6.7.0/24 table 21586");

  // Another VPN's rule before ours wins the lookup: the install is undone.
  ASSERT_EQ(ns_run(topo.pc, "ip route add 9.9.9.0/25 dev " + topo.pc_if + " table 100 && "
                            "ip rule add to 9.9.9.0/24 lookup 100 priority 100"), 0);
  auto overridden = install_game_routes(system_routes(), luid, kTunnel, routes_of({"9.9.9.0/24"}));
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().message,
            fmt::format("The system still sends 9.9.9.1 elsewhere (interface Some({})); another VPN or a more "
                        "specific route is overriding Trelvo",
                        *find_interface(topo.pc_if)));
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "");
  EXPECT_EQ(own_rules(topo), 0);
  ns_run(topo.pc, "ip rule del priority 100; ip route flush table 100");

  // Left behind while the device lives: recovery removes them, the rule and the device,
  // whatever an ordinary user holds of that name from a namespace of his own.
  ASSERT_TRUE(install_game_routes(system_routes(), luid, kTunnel, routes_of({"203.0.113.0/24"})));
  test::ForeignTun foreign("TrelvoHQ");
  ASSERT_EQ(foreign.error(), "");
  EXPECT_EQ(recover_leftover_routes(), "Recovered after an unexpected exit: 1 leftover route(s) removed.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_EQ(ns_run(topo.pc, "ip -4 route show table all | grep -q 203.0.113"), 1);
  EXPECT_EQ(own_rules(topo), 0);
  EXPECT_FALSE(nat_table_exists(own_nat_table));
  EXPECT_TRUE(foreign.holds());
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
  EXPECT_EQ(routes_dev(topo, "TrelvoHQ"), "203.0.113.0/24\n");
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

constexpr Ipv4 kOtherUsersAddress = Ipv4::of(10, 77, 0, 77);

// Another user's UDP datagram to the game server, sent from a second local address and
// translated by the administrator's own table to this PC's address.
void send_as_another_user(const Topo& topo) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto s = UdpSocket::bind(SocketAddress::from_v4(kOtherUsersAddress, 0));
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    ::_exit(s && s->send_to(hello, SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), 7)) ? 0 : 1);
  }
  int status = 1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << topo.pc;
}

int flows_translated_to(Ipv4 address) {
  auto flows = tracked_flows();
  if (!flows) return -1;
  return static_cast<int>(std::count_if(flows->begin(), flows->end(), [&](const TrackedFlow& f) {
    return f.source_translated && f.reply_destination == address;
  }));
}

// A journal is the user's own file: what it names of the system is checked against what
// Trelvo made and marked, and what the helper recorded where only root writes.
TEST(RoutesNetns, AJournalNamingWhatIsNotOursChangesNothingOfIt) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  const Ipv4 pc = *Ipv4::parse(topo.pc_ip);
  ASSERT_EQ(ns_run(topo.pc, "ip addr add " + kOtherUsersAddress.text() + "/32 dev " + topo.pc_if +
                                " && nft add table ip trelvo && "
                                "nft add chain ip trelvo post '{ type nat hook postrouting priority srcnat; }' && "
                                "nft add rule ip trelvo post ip saddr " + kOtherUsersAddress.text() + " snat to " +
                                topo.pc_ip),
            0);
  send_as_another_user(topo);
  ASSERT_EQ(flows_translated_to(pc), 1);

  RouteJournal j{1, "TrelvoHQ", 999999, {"203.0.113.0/24"}, "x"};
  j.nat_table = "trelvo";
  j.nat_address = pc.text();
  j.route_table = own_route_table;
  j.rule_priority = own_rule_priority;
  ASSERT_TRUE(save_route_journal(j));
  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_TRUE(nat_table_exists("trelvo")) << "the administrator's own table";
  EXPECT_EQ(flows_translated_to(pc), 1) << "the other user's translated flow";

  // Nor does the next Turn ON replace it: the translation is left out, the routes go in.
  auto dev = up_device();
  ASSERT_TRUE(dev) << dev.error().message;
  ASSERT_TRUE(install_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"})));
  std::string listing;
  ns_run(topo.pc, "nft list table ip trelvo", &listing);
  EXPECT_NE(listing.find("snat to " + topo.pc_ip), std::string::npos) << listing;
  remove_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"}));
  remove_route_journal();
  EXPECT_TRUE(nat_table_exists("trelvo"));
  EXPECT_EQ(flows_translated_to(pc), 1);
  ns_run(topo.pc, "nft delete table ip trelvo; ip addr del " + kOtherUsersAddress.text() + "/32 dev " + topo.pc_if);
}

class RoutesNetnsTracking : public ::testing::TestWithParam<testing::Tracking> {};

INSTANTIATE_TEST_SUITE_P(Tracking, RoutesNetnsTracking,
                         ::testing::Values(testing::Tracking::kOffBeforeTurnOn, testing::Tracking::kOnBeforeTurnOn),
                         testing::tracking_name);

// A journal of Trelvo's own, left by a process that ended without a word and made its
// table without an owner: recovery removes the rule, the table and the flow translated by it.
TEST_P(RoutesNetnsTracking, OurOwnJournalIsRecovered) {
  TRELVO_NEED_TOPO(topo);
  testing::test_home();
  const testing::HostFirewall firewall(topo, GetParam());
  auto game = UdpSocket::open();
  ASSERT_TRUE(game && game->connect(SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), 7)).ok());
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(game->send(hello));
  const std::uint16_t port = game->local_address()->port;
  testing::expect_tracked_as_the_firewall_says(firewall, port);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready) | ::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    set_table_owners(false);
    system_routes().set_game_processes({static_cast<std::uint32_t>(::getppid())});
    auto dev = up_device();
    const bool up = dev && install_game_routes(system_routes(), dev->luid(), kTunnel, routes_of({"203.0.113.0/24"}));
    [[maybe_unused]] auto n = ::write(ready[1], up ? "y" : "n", 1);
    char c;
    n = ::read(go[0], &c, 1);
    ::_exit(0);  // as if killed: nothing is taken back
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(game->send(hello));
  EXPECT_EQ(flows_translated_to(kTunnel), 1) << "the game's flow moved";
  ::close(go[1]);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 50 && find_interface("TrelvoHQ"); ++i) ::usleep(20000);
  EXPECT_EQ(own_rules(topo), 1);
  EXPECT_TRUE(nat_table_exists(own_nat_table));

  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_EQ(own_rules(topo), 0);
  EXPECT_FALSE(nat_table_exists(own_nat_table));
  EXPECT_EQ(flows_translated_to(kTunnel), 0);
  for (int fd : {ready[0], ready[1], go[0]}) ::close(fd);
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
