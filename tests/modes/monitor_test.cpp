// The monitor's switches, its rows, and runs that measure nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "modes/modes.h"
#include "modes/monitor/monitor.h"
#include "netns/process.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;

// An --hours value that is missing, no number, NaN or too large for a double (1e400) leaves the
// default of 14, while "inf" and negative numbers are taken as they are. When the switch is
// repeated, the first one counts.
TEST(MonitorArgs, HoursAndTargets) {
  struct Case {
    std::vector<std::string> args;
    double hours;
    std::vector<std::string> targets;  // "name=address"
  };
  const Case cases[] = {
      {{"trelvo", "--monitor"}, 14, {}},
      {{"trelvo", "--monitor", "--hours"}, 14, {}},
      {{"trelvo", "--monitor", "--hours", "abc"}, 14, {}},
      {{"trelvo", "--monitor", "--hours", "nan"}, 14, {}},
      {{"trelvo", "--monitor", "--hours", "0.5", "--hours", "2"}, 0.5, {}},
      {{"trelvo", "--monitor", "--hours", "+2"}, 2, {}},
      {{"trelvo", "--monitor", "--hours", "-3"}, -3, {}},
      {{"trelvo", "--monitor", "--hours", "1e400"}, 14, {}},
      {{"trelvo", "--hours", "inf"}, std::numeric_limits<double>::infinity(), {}},
      {{"trelvo", "--target", "dns=9.9.9.9", "--target", "=1.1.1.1", "--target", "a,b=8.8.8.8"},
       14,
       {"dns=9.9.9.9", "=1.1.1.1", "a,b=8.8.8.8"}},
      {{"trelvo", "--target", "x=host.test", "--target", "x=1.2.3", "--target", "x=01.2.3.4", "--target", "noequals",
        "--target", "a=b=1.2.3.4", "--target", "x=1.2.3.4 ", "--target"},
       14,
       {}},
      {{"trelvo", "--target", "a=1.2.3.4=5"}, 14, {}},
  };
  for (const auto& c : cases) {
    auto o = parse_monitor_args(c.args);
    EXPECT_EQ(o.hours, c.hours) << c.args.back();
    std::vector<std::string> got;
    for (const auto& t : o.targets) got.push_back(t.name + "=" + t.addr.text());
    EXPECT_EQ(got, c.targets) << c.args.back();
  }
}

TEST(MonitorRows, HoursTextAndRowLayout) {
  EXPECT_EQ(format_monitor_hours(14), "14");
  EXPECT_EQ(format_monitor_hours(0.5), "0.5");
  // Very small and very large values are written out in full, never with an exponent.
  EXPECT_EQ(format_monitor_hours(1e-5), "0.00001");
  EXPECT_EQ(format_monitor_hours(1e20), "100000000000000000000");
  EXPECT_EQ(format_monitor_hours(0.1), "0.1");

  ProbeStats one{10, 1, 12.34, 12.34, 0, 90};
  ProbeStats none{5, 0, 0, 0, 0, 100};
  // Five probes with four answers make 20 % loss. 31.96 rounds to 32.0 and fills two columns; 2.25
  // is exact in binary, so the tie goes to the even digit and prints as 2.2.
  ProbeStats some{5, 4, 20.04, 31.96, 2.25, 20};
  EXPECT_EQ(format_monitor_row("2026-12-16 10:05", {"dns", "icmp", one}),
            "2026-12-16 10:05,dns,icmp,12.3,12.3,12.3,0.0,90\n");
  EXPECT_EQ(format_monitor_row("t", {"aws-paris", "tcp", none}), "t,aws-paris,tcp,0.0,0.0,0.0,0.0,100\n");
  EXPECT_EQ(format_monitor_row("t", {"aws-paris", "tcp", some}), "t,aws-paris,tcp,20.0,32.0,32.0,2.2,20\n");
  // No stats at all leaves the number columns empty, unlike zeros for probes that went unanswered;
  // the loss is 100 in both.
  EXPECT_EQ(format_monitor_row("t", {"oracle-milan", "tcp", std::nullopt}), "t,oracle-milan,tcp,,,,,100\n");
  // A name that would shift the columns or split the line is quoted.
  EXPECT_EQ(format_monitor_row("t", {"a,b", "icmp", none}), "t,\"a,b\",icmp,0.0,0.0,0.0,0.0,100\n");
  // Inner quotes are doubled and the line break stays inside the quoted field. An empty field gets
  // no quotes.
  EXPECT_EQ(csv_field("say \"hi\"\n"), "\"say \"\"hi\"\"\n\"");
  EXPECT_EQ(csv_field(""), "");
}

// The fork keeps the changed TRELVOHQ_HOME out of the test process. A child ended by a signal
// gives 128 plus its number.
int monitor_in_child(const fs::path& home, std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TRELVOHQ_HOME", home.c_str(), 1);
    ::_exit(run_monitor(args));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/trelvo-monitor-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(MonitorRun, ZeroHoursWritesTheHeaderOnceAndAnUnopenableFileEndsWithTwo) {
  TempDir dir;
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  // Both runs share one home, so the second finds the first one's file and must not add another
  // header. Comparing the whole file below also shows that no rows were written.
  for (const char* hours : {"0", "-1"})
    EXPECT_EQ(monitor_in_child(home, {"trelvo", "--monitor", "--hours", hours}), 0);
  EXPECT_EQ(test::read_text(home / "monitor.csv"), fmt::format("{}\n", kMonitorHeader));

  const fs::path dir_home = dir.path / "dir", link_home = dir.path / "link";
  // A directory under the file's name makes it impossible to open for writing, even for root.
  fs::create_directories(dir_home / "monitor.csv");
  EXPECT_EQ(monitor_in_child(dir_home, {"trelvo", "--monitor", "--hours", "0"}), 2);
  fs::create_directories(link_home);
  const fs::path elsewhere = dir.path / "elsewhere.csv";
  { std::ofstream(elsewhere) << "mine\n"; }
  // The link points at a writable file, so the run fails because of the link itself, and the
  // target must keep its text.
  fs::create_symlink(elsewhere, link_home / "monitor.csv");
  EXPECT_EQ(monitor_in_child(link_home, {"trelvo", "--monitor", "--hours", "0"}), 2);
  EXPECT_EQ(test::read_text(elsewhere), "mine\n");
}

}  // namespace
}  // namespace trelvo
