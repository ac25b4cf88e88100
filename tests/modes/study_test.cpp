// The study's rules that need no network: switches, game ids, the flow pass, the choice of
// servers and both report layouts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/logger.h"
#include "modes/modes.h"
#include "modes/study/study.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each row is a full command line with the game id, minutes and quiet flag it must give. A switch
// takes the next argument whatever it looks like, and each switch is looked up on its own: in
// `--study --minutes 5` the id is "--minutes" and the minutes are still 5. A repeated switch keeps
// its first value. Minutes that do not parse fall back to 60; a single leading plus is accepted, a
// second one is not.
TEST(StudyArgs, SwitchesAndTheirDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string game;
    std::uint64_t minutes;
    bool quiet;
  };
  // The largest 64-bit value is kept as it is; the row one above it no longer fits and gives the
  // default of 60, neither wrapped to 0 nor clamped to the maximum.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {{"trelvo", "--study"}, "lol", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes", "+15", "--quiet"}, "cs2", 15, true},
      {{"trelvo", "--study", "--minutes", "5"}, "--minutes", 5, false},
      {{"trelvo", "--study", "cs2", "--minutes", "-5"}, "cs2", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes", "1.5"}, "cs2", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes", ""}, "cs2", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes", "++1"}, "cs2", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes"}, "cs2", 60, false},
      {{"trelvo", "--study", "cs2", "--minutes", "18446744073709551615"}, "cs2", max, false},
      {{"trelvo", "--study", "cs2", "--minutes", "18446744073709551616"}, "cs2", 60, false},
      {{"trelvo", "--study", "a", "--study", "b", "--minutes", "3", "--minutes", "4"}, "a", 3, false},
  };
  for (const auto& c : cases) {
    auto o = parse_study_args(c.args);
    EXPECT_EQ(o.game_id, c.game) << c.args.size();
    EXPECT_EQ(o.minutes, c.minutes) << c.game << " " << c.args.back();
    EXPECT_EQ(o.quiet, c.quiet);
  }
}

// The id becomes part of the report's file name, as in study-cs2.json, so separators, dots,
// spaces, control characters and bytes outside ASCII are refused. The empty id is refused too.
TEST(StudyArgs, GameIdsThatMayNameAFile) {
  for (const char* ok : {"cs2", "lol", "R6_siege-2"}) EXPECT_TRUE(valid_study_game_id(ok)) << ok;
  for (const char* bad : {"", "../cs2", "a/b", "a b", "cs2.", "caf\xc3\xa9", "x\n"})
    EXPECT_FALSE(valid_study_game_id(bad)) << bad;
}

// The game's own processes come first and the client's follow in a fixed order. What is added
// depends on the id, not on the process list: "cs2" gets nothing extra although `g` still holds
// the VALORANT process.
TEST(StudyArgs, ClientProcessesWidenTheWatchList) {
  Game g;
  g.processes = {"League of Legends.exe"};
  EXPECT_EQ(study_watch_list(g, "lol"),
            (std::vector<std::string>{"League of Legends.exe", "LeagueClient.exe", "LeagueClientUx.exe",
                                      "LeagueClientUxRender.exe", "RiotClientServices.exe"}));
  g.processes = {"VALORANT-Win64-Shipping.exe"};
  EXPECT_EQ(study_watch_list(g, "valorant"),
            (std::vector<std::string>{"VALORANT-Win64-Shipping.exe", "RiotClientServices.exe"}));
  EXPECT_EQ(study_watch_list(g, "cs2"), g.processes);
}

Flow flow(Ipv4 a, std::uint16_t port, std::uint32_t pid, std::uint64_t up, std::uint64_t down, std::uint64_t bytes,
          double pps, std::optional<TimePoint> last) {
  Flow f;
  f.server = a;
  f.port = port;
  f.pid = pid;
  f.packets_up = up;
  f.packets_down = down;
  f.bytes = bytes;
  f.pps = pps;
  f.last_seen = last;
  return f;
}

TEST(StudyFlowPass, KeepsTheHighestCountsPerAddressAndPort) {
  const Ipv4 game = Ipv4::of(203, 0, 113, 77), other = Ipv4::of(9, 9, 9, 9);
  // A start far from zero shows that the stored seconds are offsets: a pass at 1004 s must be
  // recorded as 4.
  const TimePoint start{std::chrono::seconds(1000)};
  const std::map<std::uint32_t, std::string> procs = {{10, "cs2.exe"}};
  FlowTable t;
  // 5000 bytes are 4.88 KB and are stored as 4, as the division by 1024 drops the rest.
  t.flows[game] = flow(game, 27015, 10, 100, 50, 5000, 40.5, start + 3s);
  t.flows[other] = flow(other, 7, 99, 5, 5, 800, std::nan(""), start + 1s);
  StudyFlows s;
  study_flow_pass(s, t, procs, start, start + 4s);
  ASSERT_EQ(s.size(), 2u);
  const FlowStat& a = s.at({game, 27015});
  EXPECT_EQ(a.server, "203.0.113.77");
  EXPECT_EQ(a.process, "cs2.exe");
  EXPECT_EQ(a.packets_up, 100u);
  EXPECT_EQ(a.packets_down, 50u);
  EXPECT_EQ(a.kbytes, 4u);
  EXPECT_DOUBLE_EQ(a.peak_pps, 40.5);
  EXPECT_EQ(a.first_seen_s, 4u);
  EXPECT_EQ(a.last_seen_s, 4u);
  const FlowStat& b = s.at({other, 7});
  EXPECT_EQ(b.process, "");       // its process was never in a cycle's map
  EXPECT_EQ(b.peak_pps, 0);       // a rate that is not a number changes nothing
  EXPECT_EQ(b.last_seen_s, 0u);   // silent for 3 s

  // The record was dropped and made anew with smaller counts, now on another port.
  t.flows[game] = flow(game, 27016, 11, 20, 10, 1024, 10, start + 7s);
  study_flow_pass(s, t, procs, start, start + 6s);  // a datagram after the pass's instant counts
  // The flow table holds one record per address, so the new port replaced the old one there. The
  // study's key includes the port, so the 27015 entry survives with its counts, process and times
  // untouched.
  EXPECT_EQ(s.at({game, 27015}).packets_up, 100u);
  EXPECT_EQ(s.at({game, 27015}).process, "cs2.exe");
  EXPECT_EQ(s.at({game, 27015}).last_seen_s, 4u);
  const FlowStat& c = s.at({game, 27016});
  EXPECT_EQ(c.first_seen_s, 6u);
  EXPECT_EQ(c.process, "");
  EXPECT_EQ(c.kbytes, 1u);
  // The datagram is stamped 7 s but the pass ran at 6 s, so the pass's instant is what gets
  // stored.
  EXPECT_EQ(c.last_seen_s, 6u);
}

FlowStat stat(const char* server, std::uint16_t port, std::uint64_t up, std::uint64_t down) {
  FlowStat f;
  f.server = server;
  f.port = port;
  f.packets_up = up;
  f.packets_down = down;
  return f;
}

TEST(StudyServers, BusiestQualifyingAddressesOnceAndAtMostFour) {
  StudyFlows flows;
  auto add = [&](FlowStat f) { flows[{*Ipv4::parse(f.server), f.port}] = f; };
  add(stat("1.0.0.1", 443, 900, 900));
  add(stat("1.0.0.2", 80, 800, 800));
  add(stat("1.0.0.3", 27015, 25, 24));  // 49
  add(stat("1.0.0.4", 27015, 25, 25));  // 50
  add(stat("1.0.0.5", 27015, 300, 0));
  add(stat("1.0.0.5", 27016, 200, 0));
  add(stat("1.0.0.6", 3478, 100, 100));
  add(stat("1.0.0.7", 5000, 60, 0));
  add(stat("1.0.0.8", 5000, 55, 0));
  auto busiest = busiest_flows(flows);
  // Sorting filters nothing: all nine flows come back, since the report lists even those that are
  // not worth a check.
  ASSERT_EQ(busiest.size(), 9u);
  EXPECT_EQ(busiest.front().server, "1.0.0.1");
  auto chosen = choose_study_servers(busiest);
  std::vector<std::string> texts;
  for (auto a : chosen) texts.push_back(a.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"1.0.0.5", "1.0.0.6", "1.0.0.7", "1.0.0.8"}));
}

// Both layout tests share this report, so a changed value here must be changed in both expected
// texts. It carries the awkward cases on purpose: a rate to round, an infinite rate, a process
// name wider than its column and a trace with CRLF line ends.
StudyReport sample_report() {
  StudyReport r;
  r.game = "Counter-Strike 2";
  r.started = "2026-12-16 10:00:00Z";
  r.game_process_seen = true;
  r.match_seconds = 42;
  FlowStat a = stat("203.0.113.77", 27015, 1234, 987);
  a.process = "cs2.exe";
  a.kbytes = 140;
  a.peak_pps = 83.6;
  a.first_seen_s = 2;
  a.last_seen_s = 40;
  FlowStat b = stat("9.9.9.9", 7, 3, 3);
  b.process = "a-process-name-longer-than-26.exe";
  b.peak_pps = std::numeric_limits<double>::infinity();
  r.flows = {a, b};
  r.checks = {{"203.0.113.77", "1 ms (p95 1, jitter 0.1, loss 0%)", "hop 1\r\nhop 2\r\n"}};
  r.notes = {"a note"};
  return r;
}

// Comparing the whole dump fixes the key order as well as the values. JSON has no infinity, so
// that rate becomes null.
TEST(StudyReportForms, JsonKeysInOrderAndNonFiniteRatesAsNull) {
  const Json j = serialize_study_report(sample_report());
  EXPECT_EQ(j.dump(),
            R"j({"game":"Counter-Strike 2","started":"2026-12-16 10:00:00Z","game_process_seen":true,"match_seconds":42,)j"
            R"j("flows":[{"server":"203.0.113.77","port":27015,"process":"cs2.exe","packets_up":1234,"packets_down":987,)j"
            R"j("kbytes":140,"peak_pps":83.6,"first_seen_s":2,"last_seen_s":40},{"server":"9.9.9.9","port":7,)j"
            R"j("process":"a-process-name-longer-than-26.exe","packets_up":3,"packets_down":3,"kbytes":0,)j"
            R"j("peak_pps":null,"first_seen_s":0,"last_seen_s":0}],"checks":[{"server":"203.0.113.77",)j"
            R"j("ping":"1 ms (p95 1, jitter 0.1, loss 0%)","traceroute":"hop 1\r\nhop 2\r\n"}],"notes":["a note"]})j");
}

// Here 83.6 is rounded to 84 and infinity prints as "inf". The 33-character name pushes its row
// out of line rather than being cut, and the trace keeps its CRLFs.
TEST(StudyReportForms, TextLayout) {
  EXPECT_EQ(study_report_text(sample_report()),
            "Trelvo study: Counter-Strike 2 (2026-12-16 10:00:00Z)\n"
            "game process seen: true, match length: 42 s\n"
            "\n"
            "FLOWS (busiest first)\n"
            "     203.0.113.77:27015 cs2.exe                    up   1234 down    987 pkts     140 KB  peak    84 pps  seen 2-40 s\n"
            "          9.9.9.9:7     a-process-name-longer-than-26.exe up      3 down      3 pkts       0 KB  peak   inf pps  seen 0-0 s\n"
            "\n"
            "SERVER 203.0.113.77\n"
            "ping: 1 ms (p95 1, jitter 0.1, loss 0%)\n"
            "hop 1\r\nhop 2\r\n\n"
            "\n"
            "NOTE: a note\n");
  // With no flows the heading stays; with no checks or notes nothing follows it.
  StudyReport empty;
  empty.game = "Deadlock";
  empty.started = "s";
  EXPECT_EQ(study_report_text(empty),
            "Trelvo study: Deadlock (s)\ngame process seen: false, match length: 0 s\n\nFLOWS (busiest first)\n");
}

// run_study in a child process with its own home folder; its exit code.
int study_in_child(const fs::path& home, std::vector<std::string> args) {
  // The fork keeps the changed environment out of the test process, and `_exit` ends the child
  // without running the test program's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TRELVOHQ_HOME", home.c_str(), 1);
    ::_exit(run_study(args));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, so a crash with signal 11 gives 139 and cannot
  // pass for the expected 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StudyRun, UnknownOrUnsafeGameIdsEndWithCodeTwoAndWriteNothing) {
  char tmpl[] = "/tmp/trelvo-study-ids-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path base = tmpl, home = base / "home";
  fs::create_directories(home);
  // "pubg" and "--minutes" hold only permitted characters and fail as unknown games; the others
  // fail on their characters.
  for (const char* id : {"pubg", "../escaped", "..", "cs2/../../escaped", "--minutes"})
    EXPECT_EQ(study_in_child(home, {"trelvo", "--study", id, "--minutes", "0", "--quiet"}), 2) << id;
  // Home lies one level below `base`, so the walk also catches a report that climbed out of home
  // through "..". Only names below `base` are checked, as its own name contains "study".
  for (const auto& e : fs::recursive_directory_iterator(base))
    EXPECT_EQ(e.path().filename().string().find("study"), std::string::npos) << e.path();
  fs::remove_all(base);
}

// An id the study cannot use is named with the reason, not as an unknown game.
TEST(StudyRun, AnUnsafeIdIsToldWhatIsWrongWithIt) {
  char tmpl[] = "/tmp/trelvo-study-why-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path home = tmpl;
  // The log is read in the process that wrote it, so this test forks by itself instead of using
  // `study_in_child`.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TRELVOHQ_HOME", home.c_str(), 1);
    install_logger();
    // The id holds a real newline, and the log must show it escaped as a backslash and an n,
    // keeping the message on one line.
    const int code = run_study({"trelvo", "--study", "my.game\nx", "--minutes", "0", "--quiet"});
    for (const auto& line : log_lines_snapshot(20))
      if (line.find("study: the game id \"my.game\\nx\" cannot be studied: an id may hold only letters, digits, "
                    "\"_\" and \"-\"") != std::string::npos &&
          line.find("unknown game") == std::string::npos)
        ::_exit(code == 2 ? 0 : 3);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 3 means the right message with the wrong return code, 4 that no line matched. The
  // printed status is the raw one, where these normally show as 768 and 1024.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(home);
}

}  // namespace
}  // namespace trelvo
