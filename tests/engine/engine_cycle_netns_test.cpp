// Fifty connections in a row leave nothing behind, and a process killed while connected
// leaves its journal for the next start's recovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "engine/netns_support.h"
#include "platform/tun.h"
#include "routes/recovery.h"
#include "routes/route_journal.h"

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
  EXPECT_EQ(leftovers(topo), before);
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  quit_engine(h);
}

// Run only as the child of the next test: connects and waits to be killed.
TEST(EngineCycle, ChildHoldsAConnection) {
  if (!std::getenv("TRELVO_ENGINE_CHILD")) GTEST_SKIP() << "runs only as the child of KilledWhileActive";
  TRELVO_NEED_TOPO(topo);
  test_home();
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  auto s = wait_state(h, is_active, 30s);
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  for (;;) pause();
}

TEST(EngineCycle, KilledWhileActiveLeavesTheJournalForRecovery) {
  TRELVO_NEED_TOPO(topo);
  const auto home = test_home();
  remove_route_journal();
  std::vector<std::string> env = {"TRELVO_ENGINE_CHILD=1", "TRELVO_TEST_SHARED_HOME=" + home.string()};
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
         count_lines(topo, "ip -4 route show dev TrelvoHQ 2>/dev/null | grep 203.0.113.0/24") == 1;
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(up) << "the child never connected";

  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(journal->routes, std::vector<std::string>{"203.0.113.0/24"});
  // The TUN device went with the process's descriptor, and its routes with it.
  for (int i = 0; i < 50 && find_interface("TrelvoHQ"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(find_interface("TrelvoHQ"));
  EXPECT_EQ(count_lines(topo, "ip -4 route show | grep 203.0.113"), 0);
  EXPECT_EQ(recover_leftover_routes(),
            "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.");
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  EXPECT_FALSE(recover_leftover_routes());
}

}  // namespace
}  // namespace trelvo
