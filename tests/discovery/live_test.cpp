// Live discovery in a namespace: real datagrams from child processes to the "internet".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/capture_log.h"
#include "live_support.h"
#include "netns/topo.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using live::Seconds;

const Ipv4 game_server = Ipv4::of(203, 0, 113, 77);
const Ipv4 other_server = Ipv4::of(203, 0, 113, 78);
const Ipv4 echo_server = Ipv4::of(203, 0, 113, 7);  // port 7 echoes in isp

bool has(const std::vector<Ipv4>& v, Ipv4 a) { return std::find(v.begin(), v.end(), a) != v.end(); }
bool has_flow(const DiscoverySnap& s, Ipv4 a) {
  return std::any_of(s.flows.begin(), s.flows.end(), [&](const SnapFlow& f) { return f.server == a; });
}

TEST(LiveDiscovery, WatchedGameReachesMatchAndFallsIdleWhenItStops) {
  TRELVO_NEED_TOPO(topo);
  // 83 datagrams per second to the game server, and one every 120 ms to an echo server.
  pid_t game = live::spawn_sender({{game_server, 27015}, {echo_server, 7, 10}}, 12ms, 1, 30s);
  pid_t other = live::spawn_sender({{other_server, 27015}}, 12ms, 1, 30s);
  auto d = new_discovery(live::test_session("match"));
  start_discovery(d);
  ASSERT_TRUE(d.trace) << d.error.value_or("");
  set_watched_pids(d, {static_cast<std::uint32_t>(game)});

  // Generous deadlines: a loaded machine delays the sender, never the rules. The lower
  // bounds are the rules' own.
  auto top = live::wait_for(d, 10s, [](const DiscoverySnap& s) { return has(s.top_servers, game_server); });
  auto match = live::wait_for(d, 15s, [](const DiscoverySnap& s) { return s.phase == DiscoveryPhase::Match; });
  auto server = live::wait_for(d, 15s, [](const DiscoverySnap& s) { return has(s.match_servers, game_server); });
  ASSERT_TRUE(top && match && server);
  EXPECT_GE(top->count() + match->count(), 1.9);  // the first rate needs a 2 s window

  auto snap = discovery_snapshot(d);
  EXPECT_TRUE(snap.running);
  EXPECT_FALSE(has_flow(snap, other_server));
  ASSERT_TRUE(has_flow(snap, game_server));
  auto pps = std::find_if(snap.flows.begin(), snap.flows.end(), [](auto& f) { return f.server == game_server; })->pps;
  EXPECT_GT(pps, 20);  // about 83 on an idle machine; never more
  EXPECT_LT(pps, 95);
  {
    std::lock_guard lock(d.flow_table->mutex);
    const Flow& echo = d.flow_table->table.flows.at(echo_server);
    EXPECT_GT(echo.packets_up, 10u);
    EXPECT_GE(echo.packets_down + 2, echo.packets_up);  // the answers count as received
    EXPECT_EQ(echo.port, 7);
    EXPECT_EQ(echo.pid, static_cast<std::uint32_t>(game));
  }

  live::end_process(game);
  auto idle = live::wait_for(d, 15s, [](const DiscoverySnap& s) { return s.phase == DiscoveryPhase::Idle; });
  ASSERT_TRUE(idle);
  EXPECT_GE(idle->count(), 2.9);  // silent for more than 3 s
  live::end_process(other);
  stop_discovery(d);
  EXPECT_FALSE(discovery_snapshot(d).running);
}

// The user's game holds an IPv6-only socket on each port another user (nobody) sends
// from: a fixed port he bound first, and an ephemeral one the system gave him. Both binds
// succeed, but those sockets take no IPv4 datagram: nobody's flows stay his.
TEST(LiveDiscovery, AnotherUsersFlowsOnThePortsOfTheGamesIpv6OnlySocketsAreNotTheGames) {
  TRELVO_NEED_TOPO(topo);
  constexpr uid_t kUser = 2000, kNobody = 65534;
  struct Decoy {
    const char* name;
    std::uint16_t port;  // nobody's, 0: ephemeral
    Ipv4 server;
  } decoys[] = {{"fixed port", 6881, Ipv4::of(203, 0, 113, 9)}, {"ephemeral port", 0, Ipv4::of(203, 0, 113, 10)}};
  const pid_t echo = live::spawn_echo(topo.isp, {decoys[0].server, decoys[1].server, game_server}, 27015);
  ASSERT_GT(echo, 0);
  std::vector<live::Spawned> others;
  std::vector<std::uint16_t> taken;
  for (const Decoy& c : decoys) {
    others.push_back(live::spawn_sender({.targets = {{c.server, 27015}}, .uid = kNobody, .local_port = c.port}));
    ASSERT_NE(others.back().port, 0) << c.name;
    taken.push_back(others.back().port);
  }
  const live::Spawned game = live::spawn_sender({.targets = {{game_server, 27015}}, .uid = kUser, .v6_only = taken});
  ASSERT_NE(game.port, 0) << "the IPv6-only binds never clash with nobody's";

  auto d = new_discovery(live::test_session("decoy"));
  d.user = kUser;
  start_discovery(d);
  ASSERT_TRUE(d.trace) << d.error.value_or("");
  set_watched_pids(d, {static_cast<std::uint32_t>(game.pid)});
  // All send at the same pace, and the trace takes datagrams in order: once the game's
  // flow has 100 each way, nobody's have been judged as often.
  auto counted = live::wait_for(d, 20s, [&](const DiscoverySnap&) {
    std::lock_guard lock(d.flow_table->mutex);
    auto it = d.flow_table->table.flows.find(game_server);
    return it != d.flow_table->table.flows.end() && it->second.packets_up >= 100 && it->second.packets_down >= 100;
  });
  EXPECT_TRUE(counted) << "the game's own flow, both ways";
  const auto snap = discovery_snapshot(d);
  EXPECT_TRUE(has_flow(snap, game_server));
  for (const Decoy& c : decoys) EXPECT_FALSE(has_flow(snap, c.server)) << "nobody's flow (" << c.name << ")";
  for (const auto& o : others) EXPECT_EQ(::waitpid(o.pid, nullptr, WNOHANG), 0) << "nobody's sender ran throughout";
  stop_discovery(d);
  for (const auto& o : others) live::end_process(o.pid);
  live::end_process(game.pid);
  live::end_process(echo);
}

// A container behind the PC (172.17.0.2, masqueraded out of the uplink as a container
// runtime does) sends from the port the game's socket holds on every address. Its flow
// leaves with the PC's address and that port, but the kernel hands its replies back to the
// container: it is no socket's of the PC, and not the game's.
class Container {
 public:
  explicit Container(const Topo& topo) : ns_("trelvo-" + topo.id + "-dbox") {
    const std::string setup =
        "ip netns add " + ns_ + " && ip link add trelvo-dbox type veth peer name eth0 netns " + ns_ +
        " && ip addr add 172.17.0.1/16 dev trelvo-dbox && ip link set trelvo-dbox up && ip netns exec " + ns_ +
        " sh -c 'ip link set lo up && ip addr add 172.17.0.2/16 dev eth0 && ip link set eth0 up &&"
        " ip route add default via 172.17.0.1' && sysctl -qw net.ipv4.ip_forward=1 && nft -f - <<'NFT'\n"
        "table ip trelvo_test_box {\n"
        "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
        "    ip saddr 172.17.0.0/16 oifname != \"trelvo-dbox\" masquerade; }\n"
        "}\n"
        "NFT";
    EXPECT_EQ(std::system(setup.c_str()), 0);
  }
  ~Container() {
    if (sender_ > 0) live::end_process(sender_);
    (void)std::system(("nft delete table ip trelvo_test_box; ip link del trelvo-dbox; ip netns del " + ns_).c_str());
  }
  // Sends from 172.17.0.2:port to server:27015 every 12 ms.
  void send_from(std::uint16_t port, Ipv4 server) {
    const std::string code = fmt::format(
        "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('172.17.0.2', {}))\n"
        "while True:\n    s.sendto(b'x' * 64, ('{}', 27015))\n    time.sleep(0.012)\n",
        port, server.text());
    sender_ = ::fork();
    if (sender_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "python3", "-c", code.c_str(), nullptr);
      ::_exit(127);
    }
  }
  pid_t sender() const { return sender_; }

 private:
  std::string ns_;
  pid_t sender_ = -1;
};

TEST(LiveDiscovery, AContainersFlowFromTheGamesPortIsNotTheGames) {
  TRELVO_NEED_TOPO(topo);
  constexpr uid_t kUser = 2000;
  constexpr std::uint16_t kPort = 6890;
  const Ipv4 container_server = Ipv4::of(203, 0, 113, 11);
  const pid_t echo = live::spawn_echo(topo.isp, {container_server, game_server}, 27015);
  ASSERT_GT(echo, 0);
  const live::Spawned game =
      live::spawn_sender({.targets = {{game_server, 27015}}, .uid = kUser, .local_port = kPort});
  ASSERT_EQ(game.port, kPort);
  Container box(topo);
  box.send_from(kPort, container_server);

  auto d = new_discovery(live::test_session("box"));
  d.user = kUser;
  start_discovery(d);
  ASSERT_TRUE(d.trace) << d.error.value_or("");
  set_watched_pids(d, {static_cast<std::uint32_t>(game.pid)});
  // Both send at the same pace: once the game's flow has 100 each way, the container's
  // datagrams have been judged as often.
  auto counted = live::wait_for(d, 20s, [&](const DiscoverySnap&) {
    std::lock_guard lock(d.flow_table->mutex);
    auto it = d.flow_table->table.flows.find(game_server);
    return it != d.flow_table->table.flows.end() && it->second.packets_up >= 100 && it->second.packets_down >= 100;
  });
  EXPECT_TRUE(counted) << "the game's own flow, both ways";
  const auto snap = discovery_snapshot(d);
  EXPECT_TRUE(has_flow(snap, game_server));
  EXPECT_FALSE(has_flow(snap, container_server)) << "the container's flow was taken for the game's";
  EXPECT_EQ(::waitpid(box.sender(), nullptr, WNOHANG), 0) << "the container's sender ran throughout";
  stop_discovery(d);
  live::end_process(game.pid);
  live::end_process(echo);
}

TEST(LiveDiscovery, SessionNameIsExclusiveAndAKilledHolderIsRecovered) {
  TRELVO_NEED_TOPO(topo);
  const auto name = live::test_session("lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto t = PacketTrace::start(name, "etw", [](const UdpDatagram&) {});
    char c = t ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto& log = test::capture_log();
  auto d = new_discovery(name);
  start_discovery(d);
  EXPECT_FALSE(d.trace);
  EXPECT_EQ(d.error, fmt::format("Discovery could not start: a traffic trace named {} is already running "
                                 "(process {})", name, holder));
  live::end_process(holder);  // killed: the kernel lets go of its lock
  log.take();
  start_discovery(d);
  ASSERT_TRUE(d.trace) << d.error.value_or("");
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.trace->recovered_from(), static_cast<std::uint32_t>(holder));
  const auto started = "Trelvo::discovery: discovery: kernel network trace started";
  auto lines = log.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), started), lines.end());

  // A second discovery of the same name waits for its retry; the holder stops meanwhile.
  auto second = new_discovery(name);
  start_discovery(second);
  EXPECT_FALSE(second.trace);
  ASSERT_TRUE(second.error);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop_discovery(d);
  });
  start_discovery(second);
  stopper.join();
  EXPECT_TRUE(second.trace);
  EXPECT_FALSE(second.error);  // success on the retry clears the earlier failure
  lines = log.take();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), started), lines.end()) << "no start line after a retry";
  EXPECT_FALSE(second.trace->recovered_from());
  stop_discovery(second);
  EXPECT_FALSE(std::filesystem::exists(trace_lock_path(name)));
}

}  // namespace
}  // namespace trelvo
