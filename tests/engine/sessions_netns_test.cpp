// Two users of one PC against its one tunnel: a killed session's rule captures nobody into
// the next user's tunnel, and a second Turn ON leaves a live session alone, while an ordinary
// user holds a descriptor of a TUN device of our name from a namespace of his own. Also what the
// user's own traffic sees while ON: a more specific route of the main table still wins, and
// strict reverse-path filtering lets the tunnel's replies in. A socket of a user is made
// with that user as its owner (the kernel takes the file system uid), so the routing rules
// see it as that user's; the relay counts what comes out of its tunnel per destination.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/netns_support.h"
#include "netns/foreign_tun.h"
#include "netns/process.h"
#include "platform/nat.h"
#include "platform/tun.h"
#include "routes/recovery.h"
#include "routes/route_system.h"

extern char** environ;

namespace trelvo {
namespace {

using namespace testing;

constexpr std::uint32_t kUserA = 2000, kUserB = 2001;
const Ipv4 kServerA = Ipv4::of(203, 0, 113, 77), kServerB = Ipv4::of(203, 0, 113, 78);

// Polls a condition of the namespace until it holds or the time is up.
bool until(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A UDP socket owned by `uid`, connected to port 7 of `server`, whose datagram came back.
bool echoed_as(std::uint32_t uid, Ipv4 server) {
  const int was = setfsuid(uid);
  auto s = UdpSocket::open();
  setfsuid(static_cast<uid_t>(was));
  if (!s || !s->connect(SocketAddress::from_v4(server, 7))) return false;
  std::vector<std::uint8_t> hello = {'h', 'i'}, in(16);
  for (int i = 0; i < 5; ++i) {
    (void)s->send(hello);
    if (auto n = s->recv(in, 1s); n && *n == hello.size()) return true;
  }
  return false;
}

// Counts, in the relay, the packets out of its tunnel toward each of a few addresses.
class RelayCounters {
 public:
  RelayCounters(const Topo& topo, std::vector<Ipv4> addresses) : topo_(topo), addresses_(std::move(addresses)) {
    std::string script = "nft add table inet trelvo_sessions && nft add chain inet trelvo_sessions in "
                         "'{ type filter hook prerouting priority -300; }'";
    for (const auto& a : addresses_) {
      const std::string name = counter(a);
      script += " && nft add counter inet trelvo_sessions " + name + " && nft add rule inet trelvo_sessions in iifname " +
                topo_detail::shell_quote(topo.relays.at(0).wg) + " ip daddr " + a.text() + " counter name " + name;
    }
    EXPECT_EQ(ns_run(topo.relays.at(0).ns, script), 0);
  }
  ~RelayCounters() { (void)ns_run(topo_.relays.at(0).ns, "nft delete table inet trelvo_sessions"); }
  long count(Ipv4 a) const {
    std::string out;
    if (ns_run(topo_.relays.at(0).ns,
               "nft list counter inet trelvo_sessions " + counter(a) + " | awk '$1 == \"packets\" { print $2 }'",
               &out) != 0)
      return -1;
    return std::atol(out.c_str());
  }

 private:
  static std::string counter(Ipv4 a) {
    auto o = a.octets();
    return fmt::format("to_{}_{}_{}_{}", o[0], o[1], o[2], o[3]);
  }
  const Topo& topo_;
  std::vector<Ipv4> addresses_;
};

// The warnings logged since the last call: the main road logs none.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& line : LogCapture::get().take())
    if (line.starts_with("WARN") || line.starts_with("ERROR")) out.push_back(line);
  return out;
}

int rules_of(const Topo& topo, std::uint32_t uid) {
  return count_lines(topo, fmt::format("ip rule show | grep 'uidrange {0}-{0} lookup 21586'", uid));
}

std::string translation_table(const Topo& topo) {
  std::string out;
  (void)ns_run(topo.pc, fmt::format("nft list table ip {} 2>/dev/null", own_nat_table), &out);
  return out;
}

// Run only as a child of the tests below: turns ON for its user and waits to be killed.
TEST(EngineSessions, ChildHoldsASession) {
  const char* user = std::getenv("TRELVO_SESSIONS_CHILD");
  if (!user) GTEST_SKIP() << "runs only as a child of the two-user tests";
  TRELVO_NEED_TOPO(topo);
  test_home();
  system_routes().set_route_user(static_cast<std::uint32_t>(std::atol(user)));
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  auto s = wait_state(h, is_active, 30s);
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  for (;;) pause();
}

// User A's helper, a process of its own with its home (and journal) apart from B's.
class SessionOfA {
 public:
  explicit SessionOfA(const Topo& topo) : topo_(topo), home_(test_home() / "user-a") {
    std::filesystem::create_directories(home_);
    std::vector<std::string> env = {"TRELVO_SESSIONS_CHILD=" + std::to_string(kUserA),
                                    "TRELVO_TEST_SHARED_HOME=" + home_.string()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=EngineSessions.ChildHoldsASession";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~SessionOfA() {
    kill_it();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  bool active() const {
    return until([&] {
      return rules_of(topo_, kUserA) == 1 &&
             count_lines(topo_, "ip -4 route show table 21586 dev TrelvoHQ 2>/dev/null | grep 203.0.113.0/24") == 1;
    });
  }
  void kill_it() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    (void)until([] { return !find_interface("TrelvoHQ"); }, 5s);
  }

 private:
  const Topo& topo_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

TEST(EngineSessions, AKilledSessionsRuleCapturesNobodyIntoTheNextUsersTunnel) {
  TRELVO_NEED_TOPO(topo);
  test_home();
  RelayCounters relay(topo, {kServerA, kServerB});
  SessionOfA a(topo);
  ASSERT_TRUE(a.active()) << "user A never turned ON";
  ASSERT_TRUE(echoed_as(kUserA, kServerA));
  const long a_in_own_tunnel = relay.count(kServerA);
  ASSERT_GT(a_in_own_tunnel, 0) << "the relay does not see A's own session: it would not see a leak either";
  test::ForeignTun foreign("TrelvoHQ");
  ASSERT_EQ(foreign.error(), "");
  a.kill_it();
  EXPECT_FALSE(find_interface("TrelvoHQ"));

  system_routes().set_route_user(kUserB);
  (void)warnings();
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  const auto on = wait_state(h, is_active, 30s);
  ASSERT_EQ(on.status, EngineStatus::active()) << on.message;
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  EXPECT_EQ(rules_of(topo, kUserA), 0) << "user A's rule outlived A's session";
  EXPECT_TRUE(echoed_as(kUserB, kServerB));
  EXPECT_GT(relay.count(kServerB), 0) << "B's own traffic takes B's tunnel";
  EXPECT_TRUE(echoed_as(kUserA, kServerA)) << "A's new socket gets no answer";
  EXPECT_EQ(relay.count(kServerA), a_in_own_tunnel) << "A's traffic reached B's relay";
  EXPECT_TRUE(foreign.holds());
  const auto luid = find_interface("TrelvoHQ");
  EXPECT_NE(best_route_luid(kServerA, kUserA), luid) << "A's route leads into B's tunnel";
  quit_engine(h);
}

TEST(EngineSessions, ASecondUsersTurnOnLeavesTheLiveSessionAlone) {
  TRELVO_NEED_TOPO(topo);
  test_home();
  RelayCounters relay(topo, {kServerA});
  SessionOfA a(topo);
  ASSERT_TRUE(a.active()) << "user A never turned ON";
  const auto device = find_interface("TrelvoHQ");
  ASSERT_TRUE(device);
  const std::string table = translation_table(topo);
  ASSERT_NE(table.find(own_nat_table), std::string::npos) << "A's session has no translation table";
  test::ForeignTun foreign("TrelvoHQ");
  ASSERT_EQ(foreign.error(), "");

  system_routes().set_route_user(kUserB);
  auto h = start_engine();
  const auto events = h.state->copy().events.size();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  const auto off = wait_state(h, [&](const EngineState& s) { return is_off_after(s, events); }, 30s);
  EXPECT_EQ(off.status, EngineStatus::off());
  EXPECT_EQ(off.message,
            "Trelvo is already ON in another session on this PC, and one tunnel serves one user at a time: turn it OFF "
            "there first.");
  quit_engine(h);

  EXPECT_EQ(find_interface("TrelvoHQ"), device);
  EXPECT_EQ(rules_of(topo, kUserA), 1);
  EXPECT_EQ(rules_of(topo, kUserB), 0);
  EXPECT_EQ(count_lines(topo, "ip -4 route show table 21586 dev TrelvoHQ | grep 203.0.113.0/24"), 1);
  EXPECT_EQ(translation_table(topo), table);
  const long before = relay.count(kServerA);
  EXPECT_TRUE(echoed_as(kUserA, kServerA)) << "A's session stopped working";
  EXPECT_GT(relay.count(kServerA), before) << "A's traffic left A's tunnel";

  // A start with no journal of its own clears what A's killed helper left.
  a.kill_it();
  EXPECT_EQ(rules_of(topo, kUserA), 1);
  EXPECT_FALSE(recover_leftover_routes());
  EXPECT_EQ(rules_of(topo, kUserA), 0);
  EXPECT_TRUE(foreign.holds());
}

// A host on a LAN of the PC's own, 192.168.77.0/24, that echoes UDP port 7.
class LanHost {
 public:
  // The test's own commands make the namespace: one that ip netns exec makes it in keeps
  // the namespace's mount to itself, so no later command finds the namespace's processes.
  explicit LanHost(const Topo& topo) : ns_("trelvo-" + topo.id + "-l77") {
    const std::string setup =
        "ip netns add " + ns_ + " && ip link add trelvo-lan77 type veth peer name lan0 netns " + ns_ +
        " && ip addr add 192.168.77.1/24 dev trelvo-lan77 && ip link set trelvo-lan77 up && ip netns exec " + ns_ +
        " sh -c 'ip link set lo up && ip addr add 192.168.77.2/24 dev lan0 && ip link set lan0 up'";
    EXPECT_EQ(std::system(setup.c_str()), 0);
    echo_ = test::spawn({"ip", "netns", "exec", ns_, "python3", "-c", kEcho});
  }
  ~LanHost() {
    if (echo_ > 0) {
      ::kill(echo_, SIGKILL);
      ::waitpid(echo_, nullptr, 0);
    }
    (void)std::system(("ip link del trelvo-lan77; ip netns del " + ns_).c_str());
  }

 private:
  static constexpr const char* kEcho =
      "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind((\"192.168.77.2\", 7))\n"
      "while True:\n    d, a = s.recvfrom(2048)\n    s.sendto(d, a)\n";
  std::string ns_;
  pid_t echo_ = -1;
};

// A PC whose LAN lies inside a broad game route: the LAN's own route is longer and wins.
TEST(EngineSessions, AMoreSpecificRouteOfTheMainTableStillWins) {
  TRELVO_NEED_TOPO(topo);
  test_home();
  const Ipv4 lan_host = Ipv4::of(192, 168, 77, 2), game_server = Ipv4::of(192, 0, 2, 9);
  LanHost host(topo);
  ASSERT_EQ(ns_run(topo.isp, "ip addr add 192.0.2.9/32 dev lo"), 0);
  const auto lan = find_interface("trelvo-lan77");
  ASSERT_TRUE(lan);
  RelayCounters relay(topo, {lan_host, game_server});
  system_routes().set_route_user(kUserA);
  auto h = start_engine();
  Cmd::Connect connect = topo_connect({topo_profile(topo, 0, "R1", false)});
  connect.routes = routes_of({"192.0.0.0/8"});
  (void)warnings();
  h.cmd_tx.send(connect);
  const auto on = wait_state(h, is_active, 30s);
  ASSERT_EQ(on.status, EngineStatus::active()) << on.message;
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  const auto tunnel = find_interface("TrelvoHQ");

  EXPECT_EQ(best_route_luid(lan_host, kUserA), lan) << "the LAN /24 went into the tunnel";
  EXPECT_EQ(best_route_luid(game_server, kUserA), tunnel);
  EXPECT_TRUE(echoed_as(kUserA, lan_host)) << "the LAN host did not answer";
  EXPECT_TRUE(echoed_as(kUserA, game_server)) << "the game's server did not answer through the tunnel";
  EXPECT_GT(relay.count(game_server), 0);
  EXPECT_EQ(relay.count(lan_host), 0) << "the user's LAN traffic reached the relay";

  h.cmd_tx.send(Cmd::Disconnect{});
  EXPECT_EQ(wait_state(h, [](const EngineState& s) { return s.status == EngineStatus::off(); }, 15s).status,
            EngineStatus::off());
  EXPECT_EQ(count_lines(topo, "ip -4 route show table 21586"), 0) << "a throw route outlived the session";
  quit_engine(h);
  (void)ns_run(topo.isp, "ip addr del 192.0.2.9/32 dev lo");
}

// With strict reverse-path filtering the replies through the tunnel get in; where no route
// leads back outside it, loose filtering drops them too, and the user is told the setting.
TEST(EngineSessions, StrictReversePathFiltering) {
  TRELVO_NEED_TOPO(topo);
  test_home();
  std::string was;
  ASSERT_EQ(ns_run(topo.pc, "sysctl -n net.ipv4.conf.all.rp_filter net.ipv4.conf.default.rp_filter | tr '\\n' ' '", &was),
            0);
  std::istringstream values(was);
  std::string all, fallback;
  values >> all >> fallback;
  struct PutBack {
    const Topo& topo;
    std::string command;
    ~PutBack() { EXPECT_EQ(ns_run(topo.pc, command), 0); }
  } put_back{topo, "sysctl -qw net.ipv4.conf.all.rp_filter=" + all + " net.ipv4.conf.default.rp_filter=" + fallback};
  ASSERT_EQ(ns_run(topo.pc, "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1"), 0);
  const std::string no_default = "ip route del default && ip route add 10.77.0.0/16 via " + topo.pc_gateway;
  const std::string with_default = "ip route del 10.77.0.0/16; ip route add default via " + topo.pc_gateway;
  RelayCounters relay(topo, {kServerA});
  system_routes().set_route_user(kUserA);
  auto h = start_engine();
  for (const bool way_back : {true, false}) {
    SCOPED_TRACE(way_back ? "a default route" : "no route back outside the tunnel");
    if (!way_back) {
      ASSERT_EQ(ns_run(topo.pc, no_default), 0);
    }
    const auto events = h.state->copy().events.size();
    (void)warnings();
    h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
    const auto s = wait_state(h, [&](const EngineState& s) { return is_active(s) || is_off_after(s, events); }, 30s);
    if (way_back) {
      EXPECT_EQ(s.status, EngineStatus::active()) << s.message;
      EXPECT_EQ(warnings(), std::vector<std::string>{});
      EXPECT_TRUE(echoed_as(kUserA, kServerA)) << "the game's replies did not arrive";
      EXPECT_GT(relay.count(kServerA), 0);
      h.cmd_tx.send(Cmd::Disconnect{});
      (void)wait_state(h, [](const EngineState& s) { return s.status == EngineStatus::off(); }, 15s);
    } else {
      EXPECT_EQ(s.status, EngineStatus::off());
      EXPECT_NE(s.message.find("rp_filter"), std::string::npos) << s.message;
      EXPECT_EQ(s.message.find("does not forward"), std::string::npos) << s.message;
      EXPECT_EQ(ns_run(topo.pc, with_default), 0);
    }
  }
  quit_engine(h);
}

}  // namespace
}  // namespace trelvo
