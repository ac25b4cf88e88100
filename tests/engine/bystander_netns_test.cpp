// The PC's neighbours against the signed-in user's game: another local user, a root
// service, a container behind a bridge and a LAN host that the PC routes for each hold a UDP
// flow and a TCP session to the game's servers from before Turn ON, and the other user and
// root each a port that a server in the game range sends to first. Through Turn ON, a
// learned route, broad routes and Turn OFF their sessions go on untouched on the normal path,
// each keeps its tracked entry, and nothing of theirs reaches the relay, while the user's own
// game moves into the tunnel and back. The server answers with the address it saw, so each
// answer tells which path its flow took.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>

#include "engine/netns_support.h"
#include "netns/game_flows.h"
#include "netns/tracking.h"
#include "platform/nat.h"
#include "platform/sys.h"
#include "routes/route_system.h"

namespace trelvo {
namespace {

using namespace testing;
using test::FlowReport;
using test::FlowReports;
using test::GameFlows;

constexpr uid_t kSignedInUser = 2000;
constexpr uid_t kOtherUser = 65534;
const std::string kServer = "203.0.113.9";
const std::string kLearnedServer = "198.51.100.9";  // reached by the learned route
constexpr int kGamePort = 7000;
constexpr int kRootPort = 7140;
// Ports the server-first talker sends to on the PC, for the other user and for root.
constexpr int kOtherListens = 7150, kRootListens = 7160;
// The other user's flow that falls quiet until its tracked entry expires: server, client.
constexpr int kQuietServer = 7170, kQuietClient = 7171;
constexpr int kPcService = 7180;  // on the PC, for the container and the LAN host
// The other user's socket on 0.0.0.0, beside the game's IPv6-only one on the same port.
constexpr int kSharedPort = 7190;
// The game's socket that closes while ON, and whose port the other user binds then.
constexpr int kClosingPort = 7200;
constexpr auto kShortHold = 5s;  // late replies held back, so the test sees a hold expire
constexpr int kShortUdpTimeout = 5;  // seconds, in the PC's namespace, so the quiet flow's entry expires soon
constexpr long kProgress = 25;  // answers each flow must get after a step: half a second of them
constexpr auto kLimit = 60s;    // a loaded machine may take its time; a stalled flow never gets there

struct Neighbour {
  std::string name;
  int port;  // of the server, its own: the relay counts what arrives for it
  std::unique_ptr<GameFlows> flows;
};

using Snapshot = std::map<std::string, FlowReports>;

std::vector<std::string> as_user(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env", "HOME=/"};
}

std::vector<std::string> in_namespace(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

long relay_count(const Topo& topo, int port) {
  std::string out;
  if (ns_run(topo.pc, topo.netns_dir + "/bystanders.sh relay-count " + std::to_string(port), &out) != 0) return -1;
  return std::atol(out.c_str());
}

Snapshot snapshot(const std::vector<Neighbour>& all) {
  Snapshot s;
  for (const auto& n : all) s[n.name] = n.flows->reports();
  return s;
}

bool any_session_ended(const Snapshot& now) {
  for (const auto& [who, flows] : now)
    for (const auto& [name, f] : flows)
      if (!f.alive()) return true;
  return false;
}

FlowReport find_flow(const Snapshot& s, const std::string& who, const std::string& name) {
  auto w = s.find(who);
  if (w == s.end()) return FlowReport{};
  auto it = w->second.find(name);
  return it == w->second.end() ? FlowReport{} : it->second;
}

// Every flow of `since` has had kProgress answers more, or its session has ended.
bool all_went_on(const Snapshot& since, const Snapshot& now) {
  for (const auto& [who, flows] : since)
    for (const auto& [name, f] : flows) {
      const FlowReport n = find_flow(now, who, name);
      if (n.alive() && n.answered < f.answered + kProgress) return false;
    }
  return true;
}

// Waits until the neighbours' flows have all gone on (or ended) and `also` holds.
Snapshot go_on(const std::vector<Neighbour>& all, const Snapshot& since, const std::function<bool()>& also) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    Snapshot now = snapshot(all);
    if ((all_went_on(since, now) && also()) || std::chrono::steady_clock::now() > end) return now;
    std::this_thread::sleep_for(50ms);
  }
}

// A session that ended, or a flow that left the normal path, at an earlier step is told
// about there only.
void expect_untouched(const std::string& step, const Snapshot& since, const Snapshot& now, const std::string& pc_ip) {
  for (const auto& [who, flows] : since)
    for (const auto& [name, before] : flows) {
      if (!before.alive()) continue;
      const FlowReport f = find_flow(now, who, name);
      const std::string flow = who + "/" + name + " " + step;
      if (!f.alive()) {
        ADD_FAILURE() << flow << ": the session ended (" << f.closed << ")";
      } else {
        EXPECT_GE(f.answered, before.answered + kProgress) << flow << ": the flow stalled";
      }
      if (before.paths == pc_ip) {
        EXPECT_EQ(f.paths, pc_ip) << flow << ": answers came through another path";
      }
    }
}

// The bystanders' tracked entries by their original direction, and the kernel's id of each.
using Entries = std::map<std::string, std::uint32_t>;

bool bystanders_port(std::uint16_t port) {
  for (int p : {7110, 7120, 7130, kRootPort, kOtherListens, kRootListens, kPcService, kSharedPort})
    if (port == p) return true;
  return false;
}

Entries bystander_entries() {
  Entries out;
  for (const auto& f : tracked_flows().value_or(std::vector<TrackedFlow>{}))
    if (bystanders_port(f.source_port) || bystanders_port(f.destination_port))
      out[fmt::format("{} {}:{} > {}:{}", f.protocol == 6 ? "tcp" : "udp", f.source.text(), f.source_port,
                      f.destination.text(), f.destination_port)] = f.id;
  return out;
}

// A deleted entry is made again by the flow's next packet, under a new id.
void expect_same_entries(const std::string& step, const Entries& before) {
  const Entries now = bystander_entries();
  for (const auto& [flow, id] : before) {
    auto it = now.find(flow);
    if (it == now.end()) ADD_FAILURE() << flow << " " << step << ": its tracked entry is gone";
    else EXPECT_EQ(it->second, id) << flow << " " << step << ": its tracked entry was deleted and made anew";
  }
}

bool tracked(std::uint16_t port_a, std::uint16_t port_b) {
  for (const auto& f : tracked_flows().value_or(std::vector<TrackedFlow>{}))
    if ((f.source_port == port_a && f.destination_port == port_b) ||
        (f.source_port == port_b && f.destination_port == port_a))
      return true;
  return false;
}

void print(const Snapshot& s) {
  for (const auto& [who, flows] : s)
    for (const auto& [name, f] : flows)
      std::cout << who << "/" << name << ": " << f.answered << " answers, " << f.errors << " errors, longest gap "
                << f.gap_ms << " ms, paths " << f.paths << ", closed " << f.closed << "\n";
}

FlowReport flow_of(const GameFlows& g, const std::string& name) {
  auto r = g.reports();
  auto it = r.find(name);
  return it == r.end() ? FlowReport{} : it->second;
}

bool answered_from(const GameFlows& g, const std::string& name, const std::string& path, long since = 0) {
  const FlowReport f = flow_of(g, name);
  return f.answered > since && f.path == path;
}

bool eventually(const std::function<bool()>& ok) { return test::wait_until(ok, kLimit); }

// Each with a UDP flow and a TCP session into the first game route and into the learned one;
// the other user and root listen on a port besides. A PC that tracks nothing before Turn ON
// has no container and no LAN host behind it: their masquerades need tracking.
std::vector<Neighbour> start_neighbours(const Topo& topo, const std::string& script, bool nat_behind) {
  std::vector<Neighbour> all;
  all.push_back({"other-user", 7110, std::make_unique<GameFlows>(script, as_user(kOtherUser))});
  all.push_back({"root", kRootPort, std::make_unique<GameFlows>(script, std::vector<std::string>{})});
  if (nat_behind) {
    all.push_back({"container", 7120, std::make_unique<GameFlows>(script, in_namespace("trelvo-" + topo.id + "-box"))});
    all.push_back({"lan-host", 7130, std::make_unique<GameFlows>(script, in_namespace("trelvo-" + topo.id + "-lan"))});
  }
  for (auto& n : all)
    for (const std::string proto : {"udp", "tcp"}) {
      n.flows->open(proto, proto + "-route", kServer, n.port);
      n.flows->open(proto, proto + "-learned", kLearnedServer, n.port);
    }
  all[0].flows->listen("server-first", kOtherListens);
  all[1].flows->listen("server-first", kRootListens);
  return all;
}

// The sockets the translation's table holds back late replies to, as "ADDRESS:PORT".
std::set<std::string> moved_sockets(const Topo& topo) {
  std::string out;
  ns_run(topo.pc, fmt::format("nft list set ip {} {}", own_nat_table, kMovedSet), &out);
  std::set<std::string> held;
  static const std::regex element(R"((\d+\.\d+\.\d+\.\d+) \. (\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), element), end; it != end; ++it)
    held.insert((*it)[1].str() + ":" + (*it)[2].str());
  return held;
}

// The local ports of the IPv4 UDP sockets `uid` made.
std::set<int> ipv4_ports_of_user(uid_t uid) {
  std::set<int> ports;
  for (const auto& e : list_udp_endpoints())
    if (e.uid == uid && !e.local.v6) ports.insert(e.local.port);
  return ports;
}

bool port_bound(int port) {
  for (const auto& e : list_udp_endpoints())
    if (e.local.port == port) return true;
  return false;
}

// A server in the game range that speaks first: to the listening ports, and to the quiet flow.
std::unique_ptr<GameFlows> start_talker(const Topo& topo, const std::string& script) {
  auto talker = std::make_unique<GameFlows>(script, in_namespace(topo.isp));
  for (int port : {kOtherListens, kRootListens})
    talker->open("udp", "to-" + std::to_string(port), topo.pc_ip, port, kServer + ":" + std::to_string(port + 1));
  talker->open("udp", "quiet-server", topo.pc_ip, kQuietClient, kServer + ":" + std::to_string(kQuietServer));
  return talker;
}

class BystanderNetns : public ::testing::TestWithParam<Tracking> {};

INSTANTIATE_TEST_SUITE_P(Tracking, BystanderNetns,
                         ::testing::Values(Tracking::kOffBeforeTurnOn, Tracking::kOnBeforeTurnOn), tracking_name);

TEST_P(BystanderNetns, OnlyTheSignedInUsersGameTakesTheTunnel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  test_home();
  const bool nat_behind = GetParam() == Tracking::kOnBeforeTurnOn;
  const HostFirewall firewall(topo, GetParam());
  set_late_reply_hold(kShortHold);
  system_routes().set_route_user(kSignedInUser);
  const std::string script = topo.netns_dir + "/game-flows.py";
  const std::string served = fmt::format("7000 7110 7120 7130 {} {}", kRootPort, kClosingPort);
  ASSERT_EQ(ns_run(topo.pc, topo.netns_dir + "/bystanders.sh " + (nat_behind ? "up " : "servers ") + served), 0);
  if (nat_behind) {
    ASSERT_EQ(ns_run(topo.pc, topo.netns_dir + "/bystanders.sh pc-service " + std::to_string(kPcService)), 0);
  }
  const std::string timeout = std::to_string(kShortUdpTimeout);
  ASSERT_EQ(ns_run(topo.pc, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=" + timeout +
                                " net.netfilter.nf_conntrack_udp_timeout_stream=" + timeout),
            0);
  const std::string relay = topo.relays.at(0).ip;

  const std::vector<Neighbour> neighbours = start_neighbours(topo, script, nat_behind);
  const auto talker = start_talker(topo, script);
  GameFlows quiet(script, as_user(kOtherUser));
  quiet.open("udp", "quiet", kServer, kQuietServer, std::to_string(kQuietClient));
  // The other user's socket that the game's IPv6-only socket shares a port number with.
  GameFlows other(script, as_user(kOtherUser));
  other.talk("shared-port", kServer, 7110, kSharedPort);
  GameFlows game(script, as_user(kSignedInUser));
  // The second pid stands for one of the game's that ended and that the kernel gave to
  // another user's process since.
  system_routes().set_game_processes(
      {static_cast<std::uint32_t>(game.pid()), static_cast<std::uint32_t>(neighbours[0].flows->pid())});
  game.open("udp", "game", kServer, kGamePort);
  game.open("udp", "game-learned", kLearnedServer, kGamePort);
  game.open("udp", "game-closing", kServer, kClosingPort, std::to_string(kClosingPort));
  game.listen_v6_only("v6-only", kSharedPort);

  Snapshot before;
  eventually([&] {
    before = snapshot(neighbours);
    for (const auto& [who, flows] : before) {
      if (flows.size() < 4) return false;
      for (const auto& [name, f] : flows)
        if (f.answered < 5 || !f.alive()) return false;
    }
    return answered_from(game, "game", topo.pc_ip) && answered_from(game, "game-learned", topo.pc_ip) &&
           flow_of(game, "game-closing").answered >= 5 && flow_of(quiet, "quiet").answered >= 5 &&
           flow_of(other, "shared-port").answered >= 5 && game.reports().count("v6-only");
  });
  print(before);
  for (const auto& [who, flows] : before) ASSERT_GE(flows.size(), 4u) << who << " could not open its flows";
  ASSERT_FALSE(any_session_ended(before));
  ASSERT_TRUE(answered_from(game, "game", topo.pc_ip)) << "the game's server answers directly";
  ASSERT_EQ(find_flow(before, "other-user", "server-first").path, kServer) << "the server's first datagrams come in";
  ASSERT_EQ(find_flow(before, "root", "server-first").path, kServer);
  ASSERT_GE(flow_of(quiet, "quiet").answered, 5) << "the quiet flow's server does not answer";
  ASSERT_GE(flow_of(other, "shared-port").answered, 5) << "the other user's socket beside the game's is not answered";
  ASSERT_TRUE(game.reports().count("v6-only")) << "the game could not bind its IPv6-only socket";
  expect_tracked_as_the_firewall_says(firewall, kOtherListens);

  Entries entries = bystander_entries();
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  const auto on = wait_state(h, is_active, 30s);
  ASSERT_EQ(on.status, EngineStatus::active()) << on.message;
  const auto held = moved_sockets(topo);
  const auto games = ipv4_ports_of_user(kSignedInUser);
  for (const auto& socket : held)
    EXPECT_TRUE(games.count(std::stoi(socket.substr(socket.find(':') + 1))))
        << socket << " is held back, and it is not a socket of the game's";
  EXPECT_FALSE(held.count(fmt::format("{}:{}", topo.pc_ip, kSharedPort))) << "the other user's socket is held back";
  EXPECT_TRUE(held.count(fmt::format("{}:{}", topo.pc_ip, kClosingPort))) << "the game's socket is not held back";
  before = snapshot(neighbours);
  const long game_at_on = flow_of(game, "game").answered;
  Snapshot now = go_on(neighbours, before, [&] { return answered_from(game, "game", relay, game_at_on); });
  print(now);
  expect_untouched("after Turn ON", before, now, topo.pc_ip);
  expect_same_entries("after Turn ON", entries);
  EXPECT_TRUE(answered_from(game, "game", relay)) << "the game's socket from before did not move into the tunnel";

  // A server of the game range that speaks first to the other user's port of the shared
  // number is heard while ON.
  const std::string newcomer = fmt::format("{}:{}", kServer, kSharedPort + 1);
  talker->open("udp", "to-shared", topo.pc_ip, kSharedPort, newcomer);
  EXPECT_TRUE(eventually([&] {
    const auto paths = flow_of(other, "shared-port").paths;
    return paths.find(newcomer) != std::string::npos;
  })) << "the other user's port gets nothing of a server that sends first: "
      << flow_of(other, "shared-port").paths;

  // The game closes a moved socket, and the other user binds its port: once the hold is
  // over, a server's first datagrams to it arrive.
  game.close("game-closing");
  EXPECT_TRUE(eventually([] { return !port_bound(kClosingPort); }));
  other.listen("rebound", kClosingPort);
  talker->open("udp", "to-rebound", topo.pc_ip, kClosingPort, fmt::format("{}:{}", kServer, kClosingPort + 1));
  EXPECT_TRUE(eventually([&] { return !moved_sockets(topo).count(fmt::format("{}:{}", topo.pc_ip, kClosingPort)); }))
      << "the game's closed socket is held back for good";
  EXPECT_TRUE(eventually([&] { return flow_of(other, "rebound").answered >= 5; }))
      << "the other user's socket on the port the game closed gets nothing once the hold is over";

  // The other user's flow falls quiet until its tracked entry expires; then its server speaks.
  quiet.pause("quiet");
  talker->pause("quiet-server");
  EXPECT_TRUE(eventually([] { return !tracked(kQuietServer, kQuietClient); })) << "the quiet flow's entry stays";
  const long heard = flow_of(quiet, "quiet").answered;
  talker->resume("quiet-server");
  EXPECT_TRUE(eventually([&] { return flow_of(quiet, "quiet").answered >= heard + 5; }))
      << "the server's datagrams after the tracked entry expired do not arrive: " << flow_of(quiet, "quiet").answered
      << " of them, " << heard << " before";

  // A socket the game opens now, and a session the container (or root) opens now.
  const Neighbour& opener = neighbours[nat_behind ? 2 : 1];
  game.open("udp", "game-new", kServer, kGamePort);
  opener.flows->open("tcp", "tcp-during", kServer, opener.port);
  EXPECT_TRUE(eventually([&] { return flow_of(game, "game-new").answered >= 5; }));
  EXPECT_EQ(flow_of(game, "game-new").paths, relay) << "a socket opened while Active takes the tunnel";

  before = snapshot(neighbours);
  ASSERT_TRUE(before[opener.name].count("tcp-during")) << opener.name << " could not open a session while Active";
  entries = bystander_entries();
  const long learned_at = flow_of(game, "game-learned").answered;
  h.cmd_tx.send(Cmd::AddRoutes{routes_of({"198.51.100.0/24"})});
  const auto learned = wait_state(h, [](const EngineState& s) { return s.routes.size() == 2; }, 30s);
  EXPECT_EQ(learned.routes.size(), 2u) << "the learned route did not go in";
  now = go_on(neighbours, before, [&] { return answered_from(game, "game-learned", relay, learned_at); });
  print(now);
  expect_untouched("after the learned route", before, now, topo.pc_ip);
  expect_same_entries("after the learned route", entries);
  EXPECT_TRUE(answered_from(game, "game-learned", relay)) << "the game's socket to the learned route did not move";

  // Routes broad enough to hold the container's and the LAN's own addresses.
  before = snapshot(neighbours);
  entries = bystander_entries();
  h.cmd_tx.send(Cmd::AddRoutes{routes_of({"192.0.0.0/8", "172.0.0.0/8"})});
  const auto broad = wait_state(h, [](const EngineState& s) { return s.routes.size() == 4; }, 30s);
  EXPECT_EQ(broad.routes.size(), 4u) << "the broad routes did not go in";
  if (nat_behind) {
    neighbours[2].flows->open("udp", "pc-service", "172.17.0.1", kPcService);
    neighbours[3].flows->open("udp", "pc-service", "192.168.77.1", kPcService);
  }
  now = go_on(neighbours, before, [&] {
    return !nat_behind || (flow_of(*neighbours[2].flows, "pc-service").answered >= 5 &&
                           flow_of(*neighbours[3].flows, "pc-service").answered >= 5);
  });
  print(now);
  expect_untouched("after the broad routes", before, now, topo.pc_ip);
  expect_same_entries("after the broad routes", entries);
  for (std::size_t k = 2; k < neighbours.size(); ++k)
    EXPECT_GE(flow_of(*neighbours[k].flows, "pc-service").answered, 5)
        << neighbours[k].name << "'s new flow to a service on the PC gets no answers";

  before = snapshot(neighbours);
  entries = bystander_entries();
  h.cmd_tx.send(Cmd::Disconnect{});
  const auto off = wait_state(h, [](const EngineState& s) { return s.status == EngineStatus::off(); }, 30s);
  EXPECT_EQ(off.status, EngineStatus::off());
  const long game_at_off = flow_of(game, "game").answered, learned_at_off = flow_of(game, "game-learned").answered;
  now = go_on(neighbours, before, [&] {
    return answered_from(game, "game", topo.pc_ip, game_at_off) &&
           answered_from(game, "game-learned", topo.pc_ip, learned_at_off);
  });
  print(now);
  expect_untouched("after Turn OFF", before, now, topo.pc_ip);
  expect_same_entries("after Turn OFF", entries);
  EXPECT_TRUE(answered_from(game, "game", topo.pc_ip)) << "the game's socket did not come back to the normal path";
  EXPECT_TRUE(answered_from(game, "game-learned", topo.pc_ip));
  quit_engine(h);

  for (const auto& n : neighbours) {
    const long leaked = relay_count(topo, n.port);
    std::cout << n.name << ": " << leaked << " packets at the relay\n";
    EXPECT_EQ(leaked, 0) << n.name << "'s packets reached the relay";
  }
  const long carried = relay_count(topo, kGamePort);
  std::cout << "game: " << carried << " packets at the relay\n";
  EXPECT_GT(carried, 0) << "the relay counts nothing: the counters would not see a leak";
  for (const auto& [name, f] : game.reports())
    std::cout << "game/" << name << ": " << f.answered << " answers, " << f.errors << " errors, paths " << f.paths
              << "\n";
  set_late_reply_hold(kLateReplyHold);
}

}  // namespace
}  // namespace trelvo
