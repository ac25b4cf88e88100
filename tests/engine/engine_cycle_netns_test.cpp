// Fifty connections in a row leave nothing behind, and a process killed while connected
// leaves its journal for the next start's recovery, which leaves no address translation and
// no translated flow; its rule goes at any start, with a journal or without.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "engine/netns_support.h"
#include "platform/nat.h"
#include "platform/tun.h"
#include "routes/recovery.h"
#include "routes/route_journal.h"
#include "routes/route_system.h"

extern char** environ;

namespace trelvo {
namespace {

using namespace testing;

TEST(EngineCycle, FiftyConnectsAndDisconnectsLeaveNothing) {
  TRELVO_NEED_TOPO(topo);
  test_home();
  // The stability pings go without their pause here: this test counts what is left, and
  // fifty pauses of a second would only make it slow.
  auto h = start_engine(EngineOptions{nullptr, SessionTiming{1000ms, 900ms, 0ms}});
  const Leftovers before = leftovers(topo);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    const auto events = h.state->copy().events.size();
    h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", i % 2 == 0)}));
    auto s = wait_state(h, [&](const EngineState& s) { return is_active(s) || is_off_after(s, events); }, 15s);
    ASSERT_EQ(s.status, EngineStatus::active()) << "connection " << i << ": " << s.message;
    h.cmd_tx.send(Cmd::Disconnect{});
    s = wait_state(h, [](const EngineState& s) { return s.status == EngineStatus::off(); }, 15s);
    ASSERT_EQ(s.status, EngineStatus::off()) << "connection " << i;
  }
  std::cout << "50 connections in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  EXPECT_EQ(leftovers(topo, before.threads), before);
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  quit_engine(h);
}

// Run only as the child of the next test: connects and waits to be killed. The parent's
// socket is the game's.
TEST(EngineCycle, ChildHoldsAConnection) {
  const char* child = std::getenv("TRELVO_ENGINE_CHILD");
  if (!child) GTEST_SKIP() << "runs only as the child of KilledWhileActive";
  TRELVO_NEED_TOPO(topo);
  test_home();
  if (std::string_view(child) == "unowned") set_table_owners(false);
  system_routes().set_game_processes({static_cast<std::uint32_t>(::getppid())});
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  auto s = wait_state(h, is_active, 30s);
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  for (;;) pause();
}

int flows_translated_to(Ipv4 tunnel) {
  auto flows = tracked_flows();
  EXPECT_TRUE(flows.ok()) << flows.error().message;
  if (!flows) return -1;
  return static_cast<int>(std::count_if(flows->begin(), flows->end(), [&](const TrackedFlow& f) {
    return f.source_translated && f.reply_destination == tunnel;
  }));
}

// A datagram of the connected socket came back within the time-out.
bool echoed(const UdpSocket& s) {
  std::vector<std::uint8_t> hello = {'h', 'i'}, in(16);
  for (int i = 0; i < 5; ++i) {
    (void)s.send(hello);
    if (auto n = s.recv(in, 1s); n && *n == hello.size()) return true;
  }
  return false;
}

int own_rules(const Topo& topo) { return count_lines(topo, "ip rule show | grep 'lookup 21586'"); }

// A kernel with table owners removes the table with its process by itself; without them,
// only recovery does.
class KilledWhileActive : public ::testing::TestWithParam<bool> {};

TEST_P(KilledWhileActive, LeavesTheJournalForRecovery) {
  TRELVO_NEED_TOPO(topo);
  const bool owned = GetParam();
  const auto home = test_home();
  remove_route_journal();
  // A game's socket from before Turn ON, so the child's translation has a flow to carry.
  auto game = UdpSocket::open();
  ASSERT_TRUE(game.ok() && game->connect(SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), 7)).ok());
  ASSERT_TRUE(echoed(*game));
  std::vector<std::string> env = {std::string("TRELVO_ENGINE_CHILD=") + (owned ? "owned" : "unowned"),
                                  "TRELVO_TEST_SHARED_HOME=" + home.string()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=EngineCycle.ChildHoldsAConnection";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    up = std::filesystem::exists(route_journal_path()) &&
         count_lines(topo, "ip -4 route show table 21586 dev TrelvoHQ 2>/dev/null | grep 203.0.113.0/24") == 1;
  }
  const bool carried = up && echoed(*game);
  const int translated = flows_translated_to(Ipv4::of(10, 66, 0, 2));
  const bool table = nat_table_exists(own_nat_table);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(up) << "the child never connected";
  EXPECT_TRUE(carried) << "the socket from before did not reach the server through the tunnel";
  EXPECT_GE(translated, 1);
  EXPECT_TRUE(table);

  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(journal->routes, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(journal->nat_table, "trelvo");
  EXPECT_EQ(journal->route_table, own_route_table);
  // The TUN device went with the process's descriptor, and its routes and masqueraded
  // flows with it; the rule stays until a start removes it, and so does a table without an
  // owner.
  for (int i = 0; i < 50 && find_interface("TrelvoHQ"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_EQ(count_lines(topo, "ip -4 route show table all | grep 203.0.113"), 0);
  EXPECT_EQ(own_rules(topo), 1);
  EXPECT_EQ(nat_table_exists(own_nat_table), !owned);
  // Any user's start removes the rule, also one whose home holds no journal.
  const auto aside = route_journal_path().string() + ".aside";
  std::filesystem::rename(route_journal_path(), aside);
  EXPECT_FALSE(recover_leftover_routes());
  EXPECT_EQ(own_rules(topo), 0);
  std::filesystem::rename(aside, route_journal_path());
  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(recover_leftover_routes());
  EXPECT_EQ(own_rules(topo), 0);
  EXPECT_FALSE(nat_table_exists(own_nat_table));
  EXPECT_EQ(flows_translated_to(Ipv4::of(10, 66, 0, 2)), 0);
  EXPECT_TRUE(echoed(*game)) << "the socket from before is back on the normal path";
}

INSTANTIATE_TEST_SUITE_P(EngineCycle, KilledWhileActive, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TableOwned" : "TableWithoutOwner"; });

}  // namespace
}  // namespace trelvo
