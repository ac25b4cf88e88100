// Start-up through the real program: which mode a command line reaches, the sign-in link,
// the single-instance lock, elevation that is refused and the window branch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/app_run.h"
#include "app/root_copy.h"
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
// The helper sees the copy's arguments one by one, its mode first, and the user's session
// handed over; a cookie file that is not the user's own is not.
TEST(Startup, RefusedElevationTexts) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  const std::vector<RefusedCase> cases = {
      {{"--study", "cs2", "--minutes", "5"}, "Studying game traffic needs administrator rights.",
       {"--study", "cs2", "--minutes", "5"}},
      {{"--quiet", "--minutes", "7", "--study", "valorant", "--frobnicate"},
       "Studying game traffic needs administrator rights.",
       {"--study", "valorant", "--minutes", "7", "--quiet"}},
      {{"--study"}, "Studying game traffic needs administrator rights.", {"--study", "lol", "--minutes", "60"}},
      {{"--e2e", "--quiet"}, "The end-to-end test needs administrator rights.", {"--e2e", "--wait-instance"}},
      {{"--path-check"}, "The path check needs administrator rights.", {"--path-check", "--wait-instance"}},
  };
  for (const bool own_cookie : {true, false}) {
    for (const auto& c : cases) {
      AppHome home;
      const auto helper = home.root() / "refusing-helper";
      const auto seen = home.root() / "helper-args.txt";
      const auto cookie = home.root() / "cookie";
      test::spit(helper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + seen.string() + "\nexit 126\n");
      ::chmod(helper.c_str(), 0755);
      test::spit(cookie, "cookie");
      std::filesystem::create_directories(home.trelvo_home());
      home.give_to_nobody();
      if (!own_cookie) {
        ASSERT_EQ(::chown(cookie.c_str(), 0, 0), 0);
      }
      RunOptions o = contained();
      o.as_nobody = true;
      o.env = {"TRELVOHQ_ELEVATION_HELPER=" + helper.string(), "DISPLAY=:97", "XAUTHORITY=" + cookie.string(),
               "WAYLAND_DISPLAY=wayland-97", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-such-bus"};
      const auto ended = home.trelvo(c.args, o);
      EXPECT_EQ(ended.code, 0) << c.args.front() << ": " << ended.output;
      EXPECT_TRUE(one_line_starting(ended.output, c.says)) << c.args.front() << ": " << ended.output;

      // The copy itself comes first, nothing in between; the session follows as checked arguments.
      const auto argv = lines_of(slurp(seen));
      std::vector<std::string> want{test::trelvo_exe()};
      want.insert(want.end(), c.handed_over.begin(), c.handed_over.end());
      want.insert(want.end(), {"--home", home.trelvo_home().string(), "--session", "DISPLAY=:97"});
      if (own_cookie) want.insert(want.end(), {"--session", "XAUTHORITY=" + cookie.string()});
      want.insert(want.end(), {"--session", "WAYLAND_DISPLAY=wayland-97", "--session",
                               "XDG_RUNTIME_DIR=" + home.runtime().string(), "--session",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/no-such-bus"});
      EXPECT_EQ(argv, want) << slurp(seen);
    }
  }
}

// Runs the program as nobody with an elevation helper that only records what it was asked
// (into `asked`) and refuses.
test::Ended run_as_nobody_recording_asks(const AppHome& home, const std::vector<std::string>& args,
                                         const std::filesystem::path& asked) {
  const auto helper = home.root() / "recording-helper";
  test::spit(helper, "#!/bin/sh\necho \"$@\" > " + asked.string() + "\nexit 126\n");
  ::chmod(helper.c_str(), 0755);
  std::filesystem::create_directories(home.trelvo_home());
  home.give_to_nobody();
  RunOptions o = contained();
  o.as_nobody = true;
  o.env = {"TRELVOHQ_ELEVATION_HELPER=" + helper.string()};
  return home.trelvo(args, o);
}

// A study of a game the catalog does not know ends as the study itself would, before anyone
// is asked for a password: also where "--minutes" or "--quiet" follows "--study" and is read
// as the game.
TEST(Startup, AStudyOfAnUnknownGameAsksForNothing) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--study", "--minutes", "5"}, "study: unknown game --minutes"},
      {{"--study", "--quiet"}, "study: unknown game --quiet"},
      {{"--study", "pubg", "--quiet"}, "study: unknown game pubg"},
      {{"--study", "my game"}, "study: the game id \"my game\" cannot be studied"},
  };
  for (const auto& [args, line] : cases) {
    AppHome home;
    const auto asked = home.root() / "asked.txt";
    const auto ended = run_as_nobody_recording_asks(home, args, asked);
    EXPECT_EQ(ended.code, 2) << args[1] << ": " << ended.output;
    EXPECT_FALSE(std::filesystem::exists(asked)) << slurp(asked);
    EXPECT_NE(home.log().find("ERROR " + line), std::string::npos) << home.log();
  }
}

// The window never asks for administrator rights, also when a sign-in link starts it: it runs
// as the user, and the network helper asks when a connection starts.
TEST(Startup, TheWindowRunsAsTheUserAndAsksForNothing) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"trelvohq://auth#access_token=abc"}}) {
    AppHome home;
    const auto asked = home.root() / "asked.txt";
    const auto ended = run_as_nobody_recording_asks(home, args, asked);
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

// What a root copy that pkexec started takes: the command lines the program sends, mode first.
TEST(RootCopy, TakesOnlyTheCommandLinesTheProgramSends) {
  using Args = std::vector<std::string>;
  const std::string exe = "/usr/bin/trelvo";
  const std::vector<Args> taken = {
      {"--worker", "--pipe", "trelvo-5f3a", "--sid", "S-1-22-1-1000", "--home", "/home/ana/.local/share/TrelvoHQ"},
      {"--worker", "--sid", "S-1-22-1-1000", "--pipe", "p"},
      {"--e2e", "--wait-instance", "--home", "/h", "--session", "DISPLAY=127.0.0.1:0", "--session",
       "XAUTHORITY=/run/user/1000/x", "--session", "TRELVOHQ_TERMINAL=1"},
      {"--e2e", "--quiet"},
      {"--path-check", "--wait-instance", "--session", "WAYLAND_DISPLAY=wayland-0"},
      {"--study", "valorant", "--minutes", "60", "--quiet", "--home", "/h", "--session", "XDG_RUNTIME_DIR=/run/user/1"},
      {"--study", "lol"},
  };
  for (const Args& a : taken) {
    Args args{exe};
    args.insert(args.end(), a.begin(), a.end());
    const auto refused = root_copy_refusal(args);
    EXPECT_FALSE(refused) << a.front() << " " << a.size() << ": " << refused.value_or("");
  }
  const std::vector<Args> refused = {
      {},  // the window
      {"--relay-update", "/root/.ssh/authorized_keys"},
      {"--port-test"},
      {"--monitor"},
      {"--crash-test"},
      {"--screenshot-tab", "home"},
      {"trelvohq://auth#access_token=abc"},
      {"--via-task"},
      {"--wait-instance", "--e2e"},  // the mode is not first: polkit would take it for another action
      {"--worker", "--relay-update", "/etc/x"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-1000", "--monitor"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-1000", "--token", "t"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-1000", "--pipe", "q"},
      {"--worker", "--pipe", "p"},
      {"--worker", "--sid", "S-1-22-1-1000"},
      {"--worker", "--pipe", "--monitor", "--sid", "S-1-22-1-1000"},
      {"--worker", "--pipe", "trelvohq://x", "--sid", "S-1-22-1-1000"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-1000", "--home", "relative/folder"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-1000", "--session", "DISPLAY=:0"},
      {"--e2e", "--e2e"},
      {"--e2e", "--path-check"},
      {"--e2e", "--monitor"},
      {"--e2e", "--quiet", "--quiet"},
      {"--e2e", "--home", "/a", "--home", "/b"},
      {"--e2e", "--home", "--monitor"},
      {"--e2e", "--home"},
      {"--e2e", "--session"},
      {"--e2e", "--session", "--monitor"},
      {"--e2e", "--session", "trelvohq:x=1"},
      {"--e2e", "--session", "=x"},
      {"--e2e", "--minutes", "5"},
      {"--e2e", "extra"},
      {"--study"},
      {"--study", "--quiet"},
      {"--study", "my game"},
      {"--study", "lol", "--wait-instance"},
      {"--study", "lol", "--minutes", "--monitor"},
      {"--study", "lol", "valorant"},
  };
  for (const Args& a : refused) {
    Args args{exe};
    args.insert(args.end(), a.begin(), a.end());
    const auto why = root_copy_refusal(args);
    ASSERT_TRUE(why) << (a.empty() ? "(no mode)" : a.front()) << " " << a.size();
    EXPECT_TRUE(why->starts_with("Started through pkexec, Trelvo ") && why->ends_with(".") &&
                why->find('\n') == std::string::npos)
        << *why;
  }
  // pkexec hands on an absolute program path: anything else is no copy it started.
  EXPECT_TRUE(root_copy_refusal({"TRELVOHQ:auth#access_token=frompath", "--e2e"}));
  EXPECT_TRUE(root_copy_refusal({}));
}

// Every file and folder below the test's root (but the runs' output), with its size and time.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with("out-")) continue;
    struct stat st {};
    (void)::lstat(e.path().c_str(), &st);
    out[e.path().string()] = fmt::format("{:o} {} {} {}.{}", st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_sec,
                                         st.st_mtim.tv_nsec);
  }
  return out;
}

// The folders and files a root copy is handed as the user's: the test's root is root's, as
// /run/user is, and what is below it the user's unless a case says otherwise.
struct Planted {
  std::filesystem::path root_only, others, shared, swappable, link, root_cookie, cookie, cookie_link, written;
  explicit Planted(const AppHome& home) {
    const auto r = home.root();
    root_only = r / "root-only", others = r / "others", shared = r / "shared", link = r / "runtime-link";
    swappable = home.trelvo_home() / "run";
    root_cookie = r / "root-cookie", cookie = r / "cookie", cookie_link = r / "cookie-link", written = r / "written";
    std::filesystem::create_directories(home.trelvo_home());
    for (const auto& d : {root_only, others, shared, swappable}) std::filesystem::create_directories(d);
    test::spit(root_cookie, "root's");
    test::spit(cookie, "the user's");
    std::filesystem::create_symlink(root_cookie, cookie_link);
    std::filesystem::create_symlink(home.runtime(), link);
    home.give_to_nobody();
    for (const auto& q : {r, root_only, root_cookie}) EXPECT_EQ(::chown(q.c_str(), 0, 0), 0);
    EXPECT_EQ(::chown(others.c_str(), 4243, 4243), 0);
    EXPECT_EQ(::chmod(root_only.c_str(), 0700) | ::chmod(others.c_str(), 0700) | ::chmod(shared.c_str(), 0770) |
                  ::chmod(root_cookie.c_str(), 0600),
              0);
  }
};

constexpr const char* kPkexecUser = "PKEXEC_UID=65534";

// A root copy started through pkexec for a user refuses any other command line, and any
// session value that is not that user's own, before it opens a file: the folders it was
// pointed at, the user's and root's alike, stay as they were.
TEST(Startup, ACopyStartedThroughPkexecRefusesBeforeItOpensAnything) {
  if (!is_root()) GTEST_SKIP() << "needs root: only a root copy checks its command line";
  AppHome home;
  const Planted p(home);
  const std::string at_home = home.trelvo_home().string();
  auto e2e_with = [&](const std::string& session) {
    return std::vector<std::string>{"--e2e", "--wait-instance", "--home", at_home, "--session", session};
  };
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--session", "DISPLAY=127.0.0.1:63", "--session", "XAUTHORITY=" + p.cookie.string()},
      {"--relay-update", p.written.string()},
      {"--port-test"},
      {"--monitor", "--hours", "0"},
      {"trelvohq://auth#access_token=abc"},
      {"--worker", "--pipe", "p", "--sid", "S-1-22-1-65534", "--home", at_home, "--relay-update", p.written.string()},
      e2e_with("XDG_RUNTIME_DIR=" + p.root_only.string()),
      e2e_with("XDG_RUNTIME_DIR=" + p.others.string()),
      e2e_with("XDG_RUNTIME_DIR=" + p.link.string()),
      e2e_with("XDG_RUNTIME_DIR=" + home.runtime().string() + "/../root-only"),
      e2e_with("XAUTHORITY=" + p.root_cookie.string()),
      e2e_with("XAUTHORITY=" + p.cookie_link.string()),
      e2e_with("XAUTHORITY=cookie"),
      e2e_with("LD_PRELOAD=" + p.cookie.string()),
      e2e_with("TRELVOHQ_TERMINAL=yes"),
      e2e_with("DISPLAY="),
      {"--e2e", "--session", "DISPLAY=:1", "--session", "DISPLAY=:2"},
  };
  const auto before = tree_of(home.root());
  for (const auto& args : cases) {
    RunOptions o = contained();
    o.env = {kPkexecUser};
    const auto ended = home.trelvo(args, o);
    const std::string what = args.empty() ? "(no mode)" : args.front() + " " + args.back();
    EXPECT_EQ(ended.code, 2) << what << ": " << ended.output;
    EXPECT_TRUE(one_line_starting(ended.output, "Started through pkexec, Trelvo ")) << what << ": " << ended.output;
    EXPECT_EQ(tree_of(home.root()), before) << what;
  }
}

// The user's own runtime folder and cookie are taken (the copy finds the user's lock there),
// also a folder the user could rename, since the copy holds it; a person's own root (sudo)
// keeps taking what it is given.
TEST(Startup, ACopyStartedThroughPkexecTakesTheUsersOwnSession) {
  if (!is_root()) GTEST_SKIP() << "needs root: only a root copy checks its session";
  AppHome home;
  const Planted p(home);
  const std::vector<std::pair<std::string, std::filesystem::path>> starts = {
      {kPkexecUser, home.runtime()}, {kPkexecUser, p.swappable}, {"SUDO_UID=65534", p.root_only}};
  for (const auto& [who, runtime] : starts) {
    auto held = acquire_instance_lock(runtime / "TrelvoHQSingleInstance.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    RunOptions o = contained();
    o.env = {who};
    const auto ended = home.trelvo({"--e2e", "--home", home.trelvo_home().string(), "--session",
                                    "XDG_RUNTIME_DIR=" + runtime.string(), "--session",
                                    "XAUTHORITY=" + p.cookie.string(), "--session", "TRELVOHQ_TERMINAL=1"},
                                   o);
    EXPECT_EQ(ended.code, 0) << who << ": " << ended.output;
    EXPECT_EQ(ended.output, std::string(kAlreadyRunning) + "\n") << who;
  }
}

// A session value that is only unusable is no attack: a runtime folder of the user's that
// others may write in, a cookie that is gone or no file. The copy goes on without it (its lock
// where it would look without the value), and says so in the log.
TEST(Startup, ACopyStartedThroughPkexecGoesOnWithoutAnUnusableSessionValue) {
  if (!is_root()) GTEST_SKIP() << "needs root: only a root copy checks its session";
  AppHome home;
  const Planted p(home);
  std::vector<InstanceLock> held;
  for (const auto& dir : {home.runtime(), home.trelvo_home()}) {
    auto lock = acquire_instance_lock(dir / "TrelvoHQSingleInstance.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    held.push_back(std::move(*lock));
  }
  const std::string gone = (home.root() / "no-such-cookie").string();
  const std::pair<std::string, std::string> cases[] = {
      {"XDG_RUNTIME_DIR=" + p.shared.string(),
       "XDG_RUNTIME_DIR " + p.shared.string() + " is not a folder of the user's alone; this copy goes on without it"},
      {"XAUTHORITY=" + gone,
       "XAUTHORITY " + gone + " cannot be read (No such file or directory); this copy goes on without it"},
      {"XAUTHORITY=" + p.shared.string(), "XAUTHORITY " + p.shared.string() + " is not a file; this copy goes on without it"},
  };
  for (const auto& [session, note] : cases) {
    RunOptions o = contained();
    o.env = {kPkexecUser};
    const auto ended = home.trelvo({"--e2e", "--home", home.trelvo_home().string(), "--session", session}, o);
    EXPECT_EQ(ended.code, 0) << session << ": " << ended.output;
    EXPECT_EQ(ended.output, std::string(kAlreadyRunning) + "\n") << session;
    EXPECT_NE(home.log().find(note), std::string::npos) << session << ": " << home.log();
    EXPECT_TRUE(std::filesystem::is_empty(p.shared)) << session;
  }
}

}  // namespace
}  // namespace trelvo
