// Start-up through the real program: which mode a command line reaches, the sign-in link,
// the single-instance lock, elevation that is refused and the window branch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/app_run.h"
#include "core/logger.h"
#include "platform/instance_lock.h"

namespace trelvo {
namespace {

using test::AppHome;
using test::RunOptions;
using test::lines_of;
using test::slurp;

constexpr const char* kAlreadyRunning = "Trelvo is already running. Look for its icon in the system tray.";
// The window cannot open here (no display): the toolkit's reason follows this text.
constexpr const char* kNoWindow = "Trelvo could not open its window: ";

// One line that starts with the text.
bool one_line_starting(const std::string& output, const std::string& text) {
  return output.rfind(text, 0) == 0 && output.find('\n') == output.size() - 1;
}

bool is_root() { return geteuid() == 0; }

// Modes run in a network namespace of their own where that is possible, so a mode that
// reaches the network never touches the host's.
RunOptions contained() {
  RunOptions o;
  o.own_network = is_root();
  return o;
}

struct ModeCase {
  std::vector<std::string> args;
  std::string says;     // on the output, empty when nothing in particular
  std::string writes;   // a file of the home folder the mode leaves, empty when none
  int code;
};

// The fixed mode order decides, not the order of the arguments.
TEST(Startup, ModeOrderDecidesWhichModeRuns) {
  const std::vector<ModeCase> cases = {
      {{"--worker", "--monitor", "--hours", "0"}, "", "monitor.csv", 0},
      {{"--worker", "--relay-update", "--port-test"}, "No key pool yet: run \"trelvo --port-test\" once to create it.", "", 1},
      {{"--worker", "--port-test"}, "", "port-test.txt", 1},
      // the network helper without its pipe refuses its arguments
      {{"--wait-instance", "--e2e", "--worker"}, "", "", 2},
      // "--relay-update" last, and followed by another switch (its path)
      {{"--relay-update"}, "No key pool yet: run \"trelvo --port-test\" once to create it.", "", 1},
      {{"--relay-update", "--quiet"}, "No key pool yet: run \"trelvo --port-test\" once to create it.", "", 1},
  };
  for (const auto& c : cases) {
    AppHome home;
    const auto ended = home.trelvo(c.args, contained());
    EXPECT_EQ(ended.code, c.code) << c.args.front() << ": " << ended.output;
    EXPECT_NE(ended.output.find(c.says), std::string::npos) << c.args.front() << ": " << ended.output;
    if (!c.writes.empty()) {
      EXPECT_TRUE(std::filesystem::exists(home.file(c.writes))) << c.writes;
    }
    EXPECT_NE(home.log().find("Trelvo 0.1.0 starting (elevated: " + std::string(is_root() ? "true" : "false") + ")"),
              std::string::npos);
  }
}

TEST(Startup, PortTestReportGoesToItsFileAndTheLog) {
  AppHome home;
  const auto ended = home.trelvo({"--port-test"}, contained());
  EXPECT_EQ(ended.code, 1) << ended.output;  // no relay saved
  const std::string text = slurp(home.file("port-test.txt"));
  EXPECT_FALSE(text.empty());
  // One record, one line: the report's line breaks are escaped in the log.
  EXPECT_NE(home.log().find("port test:\\n" + escape_log_text(text) + "\n"), std::string::npos) << home.log();
}

// A link anywhere on the command line (the program path included) reaches pending-login.json
// before anything else happens; only the first one counts.
TEST(Startup, SignInLinkReachesThePendingLoginFile) {
  {
    AppHome home;
    const auto ended = home.trelvo({"--relay-update", "TrelvoHQ://auth#access_token=first&expires_in=60",
                                    "trelvohq://auth#access_token=second"}, contained());
    EXPECT_EQ(ended.code, 1) << ended.output;
    const std::string doc = slurp(home.file("pending-login.json"));
    EXPECT_NE(doc.find("\"first\""), std::string::npos) << doc;
    EXPECT_EQ(doc.find("second"), std::string::npos) << doc;
  }
  {
    AppHome home;
    RunOptions o = contained();
    o.argv0 = "TRELVOHQ:auth#access_token=frompath";
    const auto ended = home.trelvo({"--relay-update"}, o);
    EXPECT_EQ(ended.code, 1) << ended.output;
    EXPECT_NE(slurp(home.file("pending-login.json")).find("frompath"), std::string::npos);
  }
  {
    AppHome home;  // "trelvohq" without its colon is no link
    (void)home.trelvo({"--relay-update", "trelvohq", "trelvohq/x"}, contained());
    EXPECT_FALSE(std::filesystem::exists(home.file("pending-login.json")));
  }
}

// Another instance holds the lock: a second start says so, a start with a link hands the link
// over silently, and the modes that need the lock are refused the same way.
TEST(Startup, SecondStartReportsTheRunningInstance) {
  AppHome home;
  auto held = acquire_instance_lock(home.runtime() / "TrelvoHQSingleInstance.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--e2e"}, {"--path-check"}}) {
    const auto ended = home.trelvo(args, contained());
    EXPECT_EQ(ended.code, 0);
    EXPECT_EQ(ended.output, std::string(kAlreadyRunning) + "\n");
  }
  const auto linked = home.trelvo({"trelvohq://auth#access_token=abc"}, contained());
  EXPECT_EQ(linked.code, 0);
  EXPECT_EQ(linked.output, "");
  EXPECT_NE(slurp(home.file("pending-login.json")).find("\"abc\""), std::string::npos);
}

// "--wait-instance" waits while the lock is held and takes over once it is given up.
TEST(Startup, WaitInstanceTakesOverWhenTheLockIsFreed) {
  if (!is_root()) GTEST_SKIP() << "needs root: the window branch is reached without elevation only as root";
  AppHome home;
  auto held = acquire_instance_lock(home.runtime() / "TrelvoHQSingleInstance.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  const auto out = home.root() / "wait.txt";
  const pid_t pid = home.start({test::trelvo_exe(), "--wait-instance"}, contained(), out);
  ASSERT_TRUE(test::wait_until([&] { return home.log().find("starting (elevated") != std::string::npos; },
                               std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "did not wait for the lock: " << slurp(out);
  held->release();
  const auto ended = AppHome::wait(pid, out, std::chrono::seconds(30));
  EXPECT_EQ(ended.code, 0) << ended.output;
  EXPECT_TRUE(one_line_starting(ended.output, kNoWindow)) << ended.output;
}

// Elevated (root) window start: route recovery, then the window, whose failure is reported
// and still ends with 0.
TEST(Startup, WindowFailureIsReported) {
  if (!is_root()) GTEST_SKIP() << "needs root: an unelevated start first asks for elevation";
  AppHome home;
  const auto ended = home.trelvo({"--screenshot-tab"}, contained());
  EXPECT_EQ(ended.code, 0);
  EXPECT_TRUE(one_line_starting(ended.output, kNoWindow)) << ended.output;
  const std::string log = home.log();
  const auto starting = log.find("INFO  Trelvo 0.1.0 starting (elevated: true)");
  const auto error = log.find("ERROR window error: ");
  const auto exited = log.find("INFO  Trelvo exited");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(starting, error);
  EXPECT_LT(error, exited);
}

struct RefusedCase {
  std::vector<std::string> args;
  std::string says;
  std::vector<std::string> handed_over;  // the elevated copy's arguments after its path
};

// An unprivileged start whose elevation is refused (the helper exits 126 as pkexec does).
// The helper sees the copy's arguments one by one, and the user's session handed over.
TEST(Startup, RefusedElevationTexts) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  const std::vector<RefusedCase> cases = {
      {{"--study", "my game \"x\"; id", "--minutes", "5"}, "Studying game traffic needs administrator rights.",
       {"--study", "my game \"x\"; id", "--minutes", "5"}},
      {{"--e2e", "--quiet"}, "The end-to-end test needs administrator rights.", {"--e2e", "--wait-instance"}},
      {{"--path-check"}, "The path check needs administrator rights.", {"--path-check", "--wait-instance"}},
  };
  for (const auto& c : cases) {
    AppHome home;
    const auto helper = home.root() / "refusing-helper";
    const auto seen = home.root() / "helper-args.txt";
    test::spit(helper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + seen.string() + "\nexit 126\n");
    ::chmod(helper.c_str(), 0755);
    std::filesystem::create_directories(home.trelvo_home());
    home.give_to_nobody();
    RunOptions o = contained();
    o.as_nobody = true;
    o.env = {"TRELVOHQ_ELEVATION_HELPER=" + helper.string(), "DISPLAY=:97", "XAUTHORITY=/tmp/no-such-cookie",
             "WAYLAND_DISPLAY=wayland-97", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-such-bus"};
    const auto ended = home.trelvo(c.args, o);
    EXPECT_EQ(ended.code, 0) << c.args.front() << ": " << ended.output;
    EXPECT_TRUE(one_line_starting(ended.output, c.says)) << c.args.front() << ": " << ended.output;

    // The copy itself comes first, nothing in between; the session follows as checked arguments.
    const auto argv = lines_of(slurp(seen));
    std::vector<std::string> want{test::trelvo_exe()};
    want.insert(want.end(), c.handed_over.begin(), c.handed_over.end());
    want.insert(want.end(), {"--home", home.trelvo_home().string(), "--session", "DISPLAY=:97", "--session",
                             "XAUTHORITY=/tmp/no-such-cookie", "--session", "WAYLAND_DISPLAY=wayland-97", "--session",
                             "XDG_RUNTIME_DIR=" + home.runtime().string(), "--session",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-such-bus"});
    EXPECT_EQ(argv, want) << slurp(seen);
  }
}

// The window never asks for administrator rights, also when a sign-in link starts it: it runs
// as the user, and the network helper asks when a connection starts.
TEST(Startup, TheWindowRunsAsTheUserAndAsksForNothing) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"trelvohq://auth#access_token=abc"}}) {
    AppHome home;
    const auto helper = home.root() / "recording-helper";
    const auto asked = home.root() / "asked.txt";
    test::spit(helper, "#!/bin/sh\necho \"$@\" > " + asked.string() + "\nexit 126\n");
    ::chmod(helper.c_str(), 0755);
    std::filesystem::create_directories(home.trelvo_home());
    home.give_to_nobody();
    RunOptions o = contained();
    o.as_nobody = true;
    o.env = {"TRELVOHQ_ELEVATION_HELPER=" + helper.string()};
    const auto ended = home.trelvo(args, o);
    EXPECT_EQ(ended.code, 0);
    EXPECT_TRUE(one_line_starting(ended.output, kNoWindow)) << ended.output;
    EXPECT_FALSE(std::filesystem::exists(asked)) << slurp(asked);
    const std::string log = home.log();
    EXPECT_NE(log.find("INFO  the window runs as the user; the network helper asks for administrator rights when "
                       "a connection starts"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Trelvo 0.1.0 starting (elevated: false)"), std::string::npos) << log;
  }
}

// A relative TRELVOHQ_HOME reaches the elevated copy as the absolute folder it names (--home).
TEST(Startup, TheElevatedCopyGetsTheFolderAsAnAbsolutePath) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  AppHome home;
  const auto helper = home.root() / "refusing-helper";
  const auto seen = home.root() / "helper-args.txt";
  test::spit(helper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + seen.string() + "\nexit 126\n");
  ::chmod(helper.c_str(), 0755);
  std::filesystem::create_directories(home.trelvo_home());
  home.give_to_nobody();
  RunOptions o = contained();
  o.as_nobody = true;
  o.env = {"TRELVOHQ_ELEVATION_HELPER=" + helper.string(), "TRELVOHQ_HOME=data/./TrelvoHQ"};  // run in home.root()
  (void)home.trelvo({"--path-check"}, o);
  const auto argv = lines_of(slurp(seen));
  auto at = std::find(argv.begin(), argv.end(), "--home");
  ASSERT_NE(at, argv.end()) << slurp(seen);
  ASSERT_NE(at + 1, argv.end()) << slurp(seen);
  EXPECT_EQ(*(at + 1), home.trelvo_home().string()) << slurp(seen);
}

}  // namespace
}  // namespace trelvo
