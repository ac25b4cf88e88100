// The study against a real sender in topology T: a copy of a small program named after the
// game's process sends to two servers in isp; the study finds both, traces and pings them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "mode_child.h"
#include "modes/modes.h"
#include "netns/topo.h"
#include "netns/process.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// 6 s of datagrams: 100 a second to the game server, 25 a second to the echo port of 9.9.9.9.
const char* sender_script = R"py(
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
end = time.monotonic() + 6
i = 0
while time.monotonic() < end:
    s.sendto(b"x" * 64, ("203.0.113.77", 27015))
    s.sendto(b"x" * 64, ("203.0.113.77", 27015))
    if i % 2 == 0:
        s.sendto(b"y" * 64, ("9.9.9.9", 7))
    try:
        while True: s.recv(2048)
    except BlockingIOError:
        pass
    i += 1
    time.sleep(0.02)
)py";

pid_t start_game_sender(const fs::path& dir) {
  const fs::path exe = dir / "cs2.exe";
  fs::copy_file(fs::canonical("/usr/bin/python3"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "-c", sender_script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

constexpr const char* kTracerNote = "a note on standard error";
constexpr const char* kTracer = "/usr/sbin/traceroute";

// A tracer that writes on standard error before it runs the real one, laid over the real one
// in the study's own mount namespace.
fs::path noisy_tracer(const fs::path& dir) {
  const fs::path p = dir / "noisy-traceroute";
  std::ofstream(p) << "#!/bin/sh\necho \"traceroute: " << kTracerNote << "\" >&2\nexec " << (dir / "traceroute.real").string()
                   << " \"$@\"\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

bool lay_over_tracer(const fs::path& noisy, const fs::path& real_copy) {
  std::error_code ec;
  const fs::path real = fs::canonical(kTracer, ec);
  if (ec) return false;
  { std::ofstream(real_copy).flush(); }
  return ::mount(real.c_str(), real_copy.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(noisy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST(StudyLive, FindsTheGamesServersAndEndsAfterItsExit) {
  TRELVO_NEED_TOPO(topo);
  test::TempDir dir("study");
  const fs::path home = dir.path / "home";
  fs::create_directories(home);

  // The kernel's default ICMP rate limits stay: two traces run at once and each hop must
  // still answer every probe.
  const auto sender_start = Steady::now();
  pid_t sender = start_game_sender(dir.path);
  std::this_thread::sleep_for(300ms);  // exec'd under its game name before the first cycle
  const fs::path tracer = noisy_tracer(dir.path);
  pid_t study = test::start_mode_child({home}, [&] {
    if (!lay_over_tracer(tracer, dir.path / "traceroute.real")) return 123;
    return run_study({"trelvo", "--study", "cs2", "--minutes", "1", "--quiet"});
  });
  auto sender_code = test::wait_child(sender, 30s);
  const auto sender_end = Steady::now();
  ASSERT_EQ(sender_code, 0);
  auto code = test::wait_child(study, 90s);
  const double after_exit = std::chrono::duration<double>(Steady::now() - sender_end).count();
  ASSERT_EQ(code, 0) << "(123: the noisy tracer could not be laid over the real one)";
  EXPECT_GE(after_exit, 8.0);
  EXPECT_LT(after_exit, 45.0);  // well before the one-minute deadline

  auto doc = json_parse(test::read_text(home / "study-cs2.json"));
  ASSERT_TRUE(doc) << doc.error().message;
  const Json& r = *doc;
  EXPECT_EQ(r["game"], "Counter-Strike 2");
  EXPECT_EQ(r["game_process_seen"], true);
  EXPECT_GE(r["match_seconds"].get<int>(), 2);
  // The match is the game process's life as the study's 2 s rounds saw it; on a loaded
  // machine the sender's interpreter takes a while to start, so its life is measured.
  const double sender_life = std::chrono::duration<double>(sender_end - sender_start).count();
  EXPECT_LE(r["match_seconds"].get<int>(), sender_life + 4.0);
  EXPECT_TRUE(r["notes"].empty());
  std::map<std::string, Json> flows;
  for (const auto& f : r["flows"]) flows[f["server"].get<std::string>() + ":" + std::to_string(f["port"].get<int>())] = f;
  ASSERT_TRUE(flows.count("203.0.113.77:27015")) << r.dump(2);
  ASSERT_TRUE(flows.count("9.9.9.9:7")) << r.dump(2);
  const Json& game = flows["203.0.113.77:27015"];
  EXPECT_EQ(game["process"], "cs2.exe");
  EXPECT_GE(game["packets_up"].get<int>(), 150);
  EXPECT_GT(game["peak_pps"].get<double>(), 20);
  EXPECT_GE(flows["9.9.9.9:7"]["packets_down"].get<int>(), 50);  // the echoes count as received

  ASSERT_EQ(r["checks"].size(), 2u) << r.dump(2);
  EXPECT_EQ(r["checks"][0]["server"], "203.0.113.77");  // the busier one first
  EXPECT_EQ(r["checks"][1]["server"], "9.9.9.9");
  for (const auto& c : r["checks"]) {
    const std::string server = c["server"];
    EXPECT_NE(c["ping"].get<std::string>().find(" ms (p95 "), std::string::npos) << c["ping"];
    EXPECT_NE(c["ping"].get<std::string>().find("loss 0%"), std::string::npos) << c["ping"];
    // One hop: isp answers for the whole "internet", to every probe.
    const std::string trace = c["traceroute"];
    EXPECT_NE(trace.find("\n 1  " + server + "  "), std::string::npos) << trace;
    EXPECT_EQ(trace.find('*'), std::string::npos) << trace;
    EXPECT_EQ(trace.find(kTracerNote), std::string::npos) << "the tracer's standard error is in the report:\n" << trace;
  }
  const std::string text = test::read_text(home / "study-cs2.txt");
  EXPECT_EQ(text.rfind("Trelvo study: Counter-Strike 2 (", 0), 0u) << text;
  EXPECT_NE(text.find("\nSERVER 203.0.113.77\nping: "), std::string::npos) << text;
}

TEST(StudyLive, ZeroMinutesWritesTheNoteAndNeverFollowsAPlantedLink) {
  TRELVO_NEED_TOPO(topo);
  test::TempDir dir("study-links");
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  for (const char* name : {"study-cs2.json", "study-cs2.txt"}) {
    { std::ofstream(dir.path / name) << "not yours\n"; }
    fs::create_symlink(dir.path / name, home / name);
  }
  pid_t study = test::start_mode_child({home}, [] {
    return run_study({"trelvo", "--study", "cs2", "--minutes", "0", "--quiet"});
  });
  ASSERT_EQ(test::wait_child(study, 60s), 0);
  for (const char* name : {"study-cs2.json", "study-cs2.txt"}) {
    EXPECT_EQ(test::read_text(dir.path / name), "not yours\n") << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / name))) << name;
  }
  auto doc = json_parse(test::read_text(home / "study-cs2.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["game_process_seen"], false);
  EXPECT_EQ((*doc)["match_seconds"], 0);
  EXPECT_TRUE((*doc)["flows"].empty());
  EXPECT_TRUE((*doc)["checks"].empty());
  EXPECT_EQ((*doc)["notes"], Json::array({"Counter-Strike 2 never started during the study."}));
}

}  // namespace
}  // namespace trelvo
