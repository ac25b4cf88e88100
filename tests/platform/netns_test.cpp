// The TUN device, routes, MTU and adapter list on real interfaces, inside the pc namespace
// of the test topology (pc's isp0 carries the default route).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netns/foreign_tun.h"
#include "netns/topo.h"
#include "platform/sys.h"
#include "platform/tcp.h"
#include "platform/tun.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

const Ipv4 kTunAddress = Ipv4::of(10, 66, 0, 2);

// Runs the command through the shell and returns its standard output. The exit status is not
// passed on, and a popen that fails gives an empty string, so callers judge by the text alone.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// Takes a new listing at every call, so a change such as tun.close() shows at the next one. The
// first match is returned as a copy, and nullopt means no adapter has that name.
std::optional<AdapterInfo> adapter_named(const std::string& name) {
  for (auto& a : list_ipv4_adapters())
    if (a.name == name) return a;
  return std::nullopt;
}

// Gtest builds a new fixture for each test, so every test here starts with its own device,
// addressed and up. The name is the same each time, and create fails while a device of that name
// exists. A skip or a failed ASSERT in SetUp keeps the test body from running.
class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
    auto t = TunDevice::create("TrelvoHQ");
    ASSERT_TRUE(t) << t.error().message;
    tun = std::move(*t);
    ASSERT_TRUE(tun.set_address(kTunAddress, 24));
    ASSERT_TRUE(tun.set_up());
    auto isp = find_interface("isp0");
    ASSERT_TRUE(isp);
    isp_luid = *isp;
  }
  TunDevice tun;
  // The answer expected from best_route_luid whenever no narrower route or rule applies and the
  // default route decides.
  std::uint64_t isp_luid = 0;
};

TEST_F(TunNetns, DeviceIsListedUpWithItsAddressAndVanishesOnClose) {
  EXPECT_EQ(find_interface("TrelvoHQ"), tun.luid());
  EXPECT_TRUE(tun.set_address(kTunAddress, 24)) << "an address already there is not an error";
  // The kernel's IPv6 switch for this one interface, read as text: 1 means that IPv6 is off on it.
  std::ifstream v6("/proc/sys/net/ipv6/conf/TrelvoHQ/disable_ipv6");
  std::string disabled;
  v6 >> disabled;
  EXPECT_EQ(disabled, "1");

  auto a = adapter_named("TrelvoHQ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->luid, tun.luid());
  EXPECT_EQ(a->description, "tun");
  EXPECT_TRUE(a->up);
  // Compares the whole list, so the second set_address above must not have left a second entry.
  EXPECT_EQ(a->addresses, (std::vector<Ipv4Net>{{kTunAddress, 24}}));
  auto isp = adapter_named("isp0");
  ASSERT_TRUE(isp);
  EXPECT_EQ(isp->description, "veth");
  EXPECT_TRUE(isp->up);

  EXPECT_FALSE(TunDevice::create("TrelvoHQ")) << "a second device of the same name";
  ASSERT_TRUE(add_route(tun.luid(), {Ipv4::of(203, 0, 113, 0), 24}));
  tun.close();
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_FALSE(adapter_named("TrelvoHQ"));
  EXPECT_EQ(best_route_luid(Ipv4::of(203, 0, 113, 5)), isp_luid) << "the route went with the device";
}

TEST_F(TunNetns, MtuIsSetAndReadBack) {
  for (std::uint32_t mtu : {1420u, 1400u, 1380u}) {
    auto got = set_interface_mtu(tun.luid(), mtu);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, mtu);
  }
  // System error 22 is EINVAL: the interface was found, but the kernel refuses an MTU of 10 for
  // it. The message names the netlink request that failed.
  auto tiny = set_interface_mtu(tun.luid(), 10);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message, "RTM_NEWLINK failed (system error 22)");
  // No interface has this identifier, so the failure comes from the lookup request and not from
  // the change: RTM_GETLINK with 19, ENODEV.
  auto gone = set_interface_mtu(999999, 1420);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "RTM_GETLINK failed (system error 19)");
}

TEST_F(TunNetns, RoutesAreAddedFoundAndDeleted) {
  const Ipv4Net net{Ipv4::of(203, 0, 113, 9), 24};
  const Ipv4 inside = Ipv4::of(203, 0, 113, 5);
  EXPECT_EQ(best_route_luid(inside), isp_luid);

  ASSERT_TRUE(add_route(tun.luid(), net));
  EXPECT_EQ(best_route_luid(inside), tun.luid());
  // Outside the /24, so the new route must leave this address on the default route.
  EXPECT_EQ(best_route_luid(Ipv4::of(1, 1, 1, 1)), isp_luid);
  EXPECT_NE(sh("ip -4 route show dev TrelvoHQ").find("203.0.113.0/24"), std::string::npos);
  EXPECT_TRUE(add_route(tun.luid(), net)) << "already there on our interface";

  ASSERT_TRUE(delete_route(tun.luid(), net));
  EXPECT_EQ(best_route_luid(inside), isp_luid);
  EXPECT_TRUE(delete_route(tun.luid(), net)) << "already gone";

  ASSERT_TRUE(add_route(tun.luid(), {Ipv4::of(9, 9, 9, 9), 0}));
  EXPECT_NE(sh("ip -4 route show dev TrelvoHQ").find("default"), std::string::npos);
  ASSERT_TRUE(delete_route(tun.luid(), {Ipv4::of(9, 9, 9, 9), 0}));
  EXPECT_EQ(sh("ip -4 route show dev TrelvoHQ").find("default"), std::string::npos);

  // An unreachable route is narrower than the default route, so the lookup stops there with an
  // error and does not fall back to isp0. best_route_luid then holds no value.
  ASSERT_EQ(system("ip route add unreachable 192.0.2.0/24"), 0);
  EXPECT_FALSE(best_route_luid(Ipv4::of(192, 0, 2, 1)));
}

// A route in a table of its own serves only the uid its rule names: the lookup as that
// uid finds it, the lookup as another does not, and only a rule with our mark goes.
TEST_F(TunNetns, ARuleByUidOpensATableToOneUserAlone) {
  constexpr std::uint32_t table = 21586, user = 65534;
  const Ipv4 inside = Ipv4::of(203, 0, 113, 5);
  // The route goes into a separate table, which no lookup consults until a rule points to it. That
  // is why the user's lookup still answers isp0 before add_uid_rule.
  ASSERT_TRUE(add_route(tun.luid(), {Ipv4::of(203, 0, 113, 0), 24}, table));
  EXPECT_TRUE(add_route(tun.luid(), {Ipv4::of(203, 0, 113, 0), 24}, table)) << "already there on our interface";
  const UidRule rule{table, 21586, user, 116};
  EXPECT_EQ(best_route_luid(inside, user), isp_luid) << "no rule yet";
  ASSERT_TRUE(add_uid_rule(rule));
  EXPECT_TRUE(add_uid_rule(rule)) << "already there";
  // In a rule, iif lo matches packets that this host itself sends. The range 65534-65534 holds a
  // single uid, and proto is the mark that list_uid_rules and delete_uid_rule go by.
  EXPECT_NE(sh("ip rule show").find("iif lo uidrange 65534-65534 lookup 21586 proto 116"), std::string::npos);
  EXPECT_EQ(best_route_luid(inside, user), tun.luid());
  EXPECT_EQ(best_route_luid(inside, 1000), isp_luid) << "another user";
  EXPECT_EQ(best_route_luid(inside), isp_luid) << "this process, root";
  EXPECT_EQ(best_route_luid(Ipv4::of(1, 1, 1, 1), user), isp_luid) << "outside the table";
  // The two fallbacks make a failed listing fail the test: here an empty list differs from the one
  // rule expected, and on the next line a list of one is not empty.
  EXPECT_EQ(list_uid_rules(table, 116).value_or(std::vector<UidRule>{}), std::vector<UidRule>{rule});
  EXPECT_TRUE(list_uid_rules(table, 117).value_or(std::vector<UidRule>(1)).empty());

  UidRule other_mark = rule;
  other_mark.protocol = 117;
  // Reports success because no rule with mark 117 exists, while the rule with mark 116 must go on
  // working.
  EXPECT_TRUE(delete_uid_rule(other_mark));
  EXPECT_EQ(best_route_luid(inside, user), tun.luid()) << "a rule is deleted only with its own mark";
  ASSERT_TRUE(delete_uid_rule(rule));
  EXPECT_TRUE(delete_uid_rule(rule)) << "already gone";
  EXPECT_EQ(best_route_luid(inside, user), isp_luid);
  EXPECT_EQ(sh("ip -4 route show table main").find("203.0.113"), std::string::npos) << "the main table untouched";
  ASSERT_TRUE(delete_route(tun.luid(), {Ipv4::of(203, 0, 113, 0), 24}, table));
}

TEST_F(TunNetns, ThePrefixOnAnotherInterfaceIsNotOurs) {
  ASSERT_EQ(system("ip route add 198.51.100.0/24 dev isp0 metric 5"), 0);
  auto added = add_route(tun.luid(), {Ipv4::of(198, 51, 100, 7), 24});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "adding route 198.51.100.7/24 failed (system error 17)");
  EXPECT_TRUE(delete_route(tun.luid(), {Ipv4::of(198, 51, 100, 0), 24})) << "ours is not there";
  EXPECT_EQ(best_route_luid(Ipv4::of(198, 51, 100, 1)), isp_luid) << "the other interface's route stays";

  // For an interface that does not exist, adding fails with 19, ENODEV, but deleting succeeds, so
  // cleanup may run after the device is gone.
  auto nowhere = add_route(999999, {Ipv4::of(203, 0, 113, 0), 24});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "adding route 203.0.113.0/24 failed (system error 19)");
  EXPECT_TRUE(delete_route(999999, {Ipv4::of(203, 0, 113, 0), 24})) << "a gone interface has no routes";
}

// The Internet checksum: the complement of the one's complement sum of 16-bit words. It reads
// whole pairs, so n must be even, as both lengths used here are (20 and 16). The checksum field
// itself must still be zero.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  // Bytes pair up high byte first. Carries gather above bit 15, and the loop below folds them back
  // in: 0x1fffe becomes 0xfffe + 1 = 0xffff.
  for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(~s);
}

// Builds an IPv4 packet of 36 bytes: 20 of IP header, 8 of ICMP header and 8 zero bytes of data.
std::vector<std::uint8_t> echo_request(Ipv4 src, Ipv4 dst) {
  std::vector<std::uint8_t> p(28 + 8, 0);
  // Version 4 with a header of five 32-bit words, total length 36, a TTL of 64 and protocol 1,
  // ICMP. Only the low length byte is written, which suffices below 256 bytes.
  p[0] = 0x45, p[3] = std::uint8_t(p.size()), p[8] = 64, p[9] = 1;
  auto s = src.octets(), d = dst.octets();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::uint16_t ip = checksum(p.data(), 20);
  p[10] = std::uint8_t(ip >> 8), p[11] = std::uint8_t(ip);
  // Type 8 is an echo request; the identifier is 0x4457 and the sequence number 1. The ICMP
  // checksum has to wait for these bytes: their sum is 0x4c58, which gives 0xb3a7.
  p[20] = 8, p[24] = 0x44, p[25] = 0x57, p[27] = 1;
  std::uint16_t ic = checksum(p.data() + 20, p.size() - 20);
  p[22] = std::uint8_t(ic >> 8), p[23] = std::uint8_t(ic);
  return p;
}

TEST_F(TunNetns, PacketsGoBothWaysAndAWakeEndsABlockedRead) {
  const Ipv4 peer = Ipv4::of(10, 66, 0, 9);
  // A packet written to the device enters the kernel as if it had arrived from a network. It is
  // addressed to the device, so the kernel answers it, and the reply to the peer comes out through
  // read.
  ASSERT_TRUE(tun.write(echo_request(peer, kTunAddress)));
  std::array<std::uint8_t, 2048> buf;
  auto n = tun.read(buf, 1000);
  ASSERT_TRUE(n) << n.error().message;
  // 20 bytes of IP header and 8 of ICMP, so the bytes checked below were really read: type 0 at
  // offset 20 and the destination at 16 to 19.
  ASSERT_GE(*n, 28u);
  EXPECT_EQ(buf[20], 0) << "the kernel's echo reply";
  EXPECT_EQ(Ipv4::of(buf[16], buf[17], buf[18], buf[19]), peer);

  auto idle = tun.read(buf, 50);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code, ETIMEDOUT);

  // The read below is given no time limit, so the wake is what ends it. It reports ECANCELED,
  // which callers can tell from the ETIMEDOUT of an idle device.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    tun.wake();
  });
  auto woken = tun.read(buf);
  // Joined before the ASSERT, which can return from the test: destroying a thread that is still
  // joinable ends the whole program.
  waker.join();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().code, ECANCELED);
}

TEST(TunLeftover, AnInterfaceHeldElsewhereCanBeDeleted) {
  if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  ASSERT_TRUE(tun_available());
  auto other = TunDevice::create("trelvoleft0");
  ASSERT_TRUE(other);
  // The interface is deleted by name while `other` still has it open.
  ASSERT_TRUE(delete_interface("trelvoleft0"));
  EXPECT_FALSE(find_interface("trelvoleft0"));
  EXPECT_TRUE(delete_interface("trelvoleft0")) << "absent is success";
}

// Another process holding a TUN interface is found through its descriptors; a process
// forked from this one runs our executable, a shell does not.
TEST(TunLeftover, TheHolderOfAnInterfaceIsFound) {
  if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  // Over `ready` the child tells whether its device was created; `done` keeps the child, and so
  // the device, in place until the parent has finished its checks.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto dev = TunDevice::create("trelvohold0");
    char c = dev ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
    // Blocks until the parent writes its byte, with `dev` still open. The child then leaves
    // through _exit and never runs the rest of the test.
    [[maybe_unused]] auto r = ::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(tun_holder("trelvohold0"), static_cast<std::uint32_t>(child));
  EXPECT_EQ(tun_holder("trelvonone0"), std::nullopt);
  {
    test::ForeignTun foreign("trelvoforeign0");
    ASSERT_EQ(foreign.error(), "");
    EXPECT_EQ(tun_holder("trelvoforeign0"), std::nullopt) << "its device is in a namespace of the user's own";
    // Asked after the lookup, so that the missing holder cannot be explained by a device that had
    // already gone.
    EXPECT_TRUE(foreign.holds());
  }
  EXPECT_TRUE(runs_own_executable(static_cast<std::uint32_t>(child)));
  EXPECT_EQ(sh("ip -o link show trelvohold0 | grep -o 'qlen [0-9]*'"), "qlen 10000\n")
      << "a burst of 5,000 datagrams fits the device's queue";
  // Releases the child from its read. Once waitpid has reaped it, its pid names no process, and
  // runs_own_executable must answer false.
  [[maybe_unused]] auto w = ::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(runs_own_executable(static_cast<std::uint32_t>(child))) << "ended";
  pid_t shell = ::fork();
  if (shell == 0) {
    ::execl("/bin/sleep", "sleep", "5", nullptr);
    ::_exit(127);
  }
  // Right after fork the child still runs our executable, so asking at once could give true. Up to
  // 500 rounds of 10 ms allow at least five seconds for the exec.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {  // until exec has replaced the forked copy
      if (sh("readlink /proc/" + std::to_string(shell) + "/exe").find("sleep") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  EXPECT_FALSE(runs_own_executable(static_cast<std::uint32_t>(shell)));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_FALSE(kernel_release().empty());
}

TEST(TcpTimeout, ASilentHostTimesOut) {
  if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  auto start = std::chrono::steady_clock::now();
  auto c = TcpSocket::connect(SocketAddress::from_v4(Ipv4::of(203, 0, 113, 250), 443), 200ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, ETIMEDOUT);
  // The kernel's usual limit for an unanswered connect is far above two seconds, so this bound
  // shows that the 200 ms passed in took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace trelvo
