// The end-to-end self-test, each run in a fresh network namespace of its own (only loopback,
// and that only when the case wants it), with its own /run/trelvo and home folder.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/home.h"
#include "mode_child.h"
#include "modes/modes.h"
#include "modes/selftest/selftest.h"
#include "platform/sys.h"
#include "worker/worker_main.h"
#include "netns/process.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

struct SelftestRun {
  int code = -1;
  std::string report;
  std::string leftovers;  // what the process still held afterwards, empty when nothing
};

enum class NetSetup { LoopbackUp, LoopbackDown, RelayUnreachable, NotElevated };

// run_selftest in a child in a new network namespace; its report and what it left behind.
SelftestRun selftest_in_namespace(NetSetup setup) {
  test::TempDir dir("e2e");
  fs::permissions(dir.path, fs::perms::all);  // the unprivileged case writes its report here too
  const fs::path report = dir.path / "report.txt", leftovers = dir.path / "leftovers.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(119);
    test::private_mounts({});
    ::setenv("TRELVOHQ_HOME", (dir.path / "home").c_str(), 1);
    if (setup != NetSetup::LoopbackDown && std::system("ip link set lo up") != 0) ::_exit(118);
    if (setup == NetSetup::RelayUnreachable &&
        std::system("nft 'add table inet e2e; add chain inet e2e in { type filter hook input priority 0; }; "
                    "add rule inet e2e in meta l4proto udp drop'") != 0)
      ::_exit(117);
    if (setup == NetSetup::NotElevated && ::setresuid(65534, 65534, 65534) != 0) ::_exit(116);
    (void)home_dir();  // held open for the process's life, not a leftover of the test
    const std::size_t fds = count_entries("/proc/self/fd");
    const ModeReport r = run_selftest();
    { std::ofstream(report) << r.text; }
    std::string left;
    // The engine thread ends on its own after Quit; give it time to be gone.
    for (int i = 0; i < 100 && count_entries("/proc/self/task") > 1; ++i) std::this_thread::sleep_for(50ms);
    if (count_entries("/proc/self/task") > 1) left += "threads;";
    if (count_entries("/proc/self/fd") != fds) left += "descriptors;";
    if (!test::read_text("/proc/self/task/" + std::to_string(::getpid()) + "/children").empty()) left += "children;";
    for (const auto& a : list_ipv4_adapters())
      if (a.name.rfind("TrelvoHQ", 0) == 0) left += "adapter;";
    if (best_route_luid(Ipv4::of(203, 0, 113, 9))) left += "route;";
    { std::ofstream(leftovers) << left; }
    ::_exit(r.ok ? 0 : 1);
  }
  SelftestRun run;
  run.code = test::wait_child(pid, 150s).value_or(-1);
  run.report = test::read_text(report);
  run.leftovers = test::read_text(leftovers);
  return run;
}

const std::vector<std::string> engine_checks = {
    "administrator",
    "fake relay",
    "connect + stability check",
    "route journal written",
    "The system routes 203.0.113.9 into the tunnel",
    "ping a game-range address through the tunnel",
    "game packet counters (only game-range packets)",
    "relay answered",
    "live stats",
    "route added to the live session",
    "traffic discovery (ETW)",
    "disconnect",
    "no route left behind",
    "route journal cleared",
    "tunnel adapter removed",
};

TEST(Selftest, EveryEngineCheckPassesAndNothingIsLeftBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const SelftestRun run = selftest_in_namespace(NetSetup::LoopbackUp);
  const auto lines = test::lines_of(run.report);
  ASSERT_GE(lines.size(), engine_checks.size() + 2) << run.report;
  for (std::size_t i = 0; i < engine_checks.size(); ++i)
    EXPECT_EQ(lines[i].rfind("[PASS] " + engine_checks[i] + ": ", 0), 0u) << lines[i];
  EXPECT_EQ(lines[14], "[PASS] tunnel adapter removed: ");
  EXPECT_EQ(run.leftovers, "");
  if (!default_helper_connector()) {
    // This build has no network helper client: its checks say so and the verdict is a failure.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 15, lines.end()),
              (std::vector<std::string>{"[FAIL] network helper refuses a wrong secret: network helper not included in this build",
                                        "[FAIL] network helper connects: network helper not included in this build", "",
                                        "RESULT: FAILURES"}));
    EXPECT_EQ(run.code, 1);
  } else {
    for (std::size_t i = 15; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("[PASS] ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), "RESULT: ALL PASSED");
    EXPECT_EQ(run.code, 0);
  }
}

TEST(Selftest, WithoutRightsTheReportIsOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const SelftestRun run = selftest_in_namespace(NetSetup::NotElevated);
  EXPECT_EQ(run.report, "[FAIL] administrator: needed for the adapter and routes");
  EXPECT_EQ(run.code, 1);
}

// Loopback down, or the relay's datagrams dropped: the session never comes up, the clean-up
// checks still run and pass, and the verdict is a failure.
TEST(Selftest, NoSessionFailsTheConnectAndStillCleansUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (NetSetup setup : {NetSetup::LoopbackDown, NetSetup::RelayUnreachable}) {
    const SelftestRun run = selftest_in_namespace(setup);
    const auto lines = test::lines_of(run.report);
    auto find = [&](const std::string& prefix) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    ASSERT_GE(lines.size(), 6u) << run.report;
    EXPECT_EQ(lines[1].rfind("[PASS] fake relay: listening on 127.0.0.1:", 0), 0u) << run.report;
    EXPECT_EQ(lines[2].rfind("[FAIL] connect + stability check: not active in ", 0), 0u) << run.report;
    EXPECT_EQ(find("[PASS] route journal written"), lines.end()) << run.report;  // the live checks are skipped
    EXPECT_NE(find("[PASS] no route left behind: best interface before None, after None"), lines.end()) << run.report;
    EXPECT_NE(find("[PASS] route journal cleared: "), lines.end()) << run.report;
    EXPECT_NE(find("[PASS] tunnel adapter removed: "), lines.end()) << run.report;
    EXPECT_EQ(lines.back(), "RESULT: FAILURES");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.leftovers, "");
  }
}

TEST(Selftest, TheProgramWritesTheReportAndSetsTheExitCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const char* exe = std::getenv("TRELVO_EXE");
  ASSERT_TRUE(exe);
  test::TempDir dir("e2e-exe");
  const std::string command = fmt::format(
      "unshare --net --mount --propagation private sh -c 'ip link set lo up && mkdir -p /run/trelvo && "
      "mount -t tmpfs tmpfs /run/trelvo && TRELVOHQ_HOME={} exec {} --e2e --quiet' >/dev/null 2>&1",
      (dir.path / "home").string(), exe);
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string report = test::read_text(dir.path / "home" / "e2e-result.txt");
  const bool all = report.size() > 18 && report.ends_with("\n\nRESULT: ALL PASSED");
  EXPECT_TRUE(all || report.ends_with("\n\nRESULT: FAILURES")) << report;
  EXPECT_EQ(WEXITSTATUS(status), all ? 0 : 1) << report;
  EXPECT_NE(report.find("[PASS] traffic discovery (ETW): flow Some((203.0.113.77, 27015, "), std::string::npos) << report;
}

}  // namespace
}  // namespace trelvo

// The self-test starts its own network helper from its own executable: here, this program,
// which then runs the real helper.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--worker")
    return trelvo::worker_main(std::vector<std::string>(argv, argv + argc));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
