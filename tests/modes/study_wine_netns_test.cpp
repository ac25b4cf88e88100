// A real Windows program under Wine, in topology T: every socket of the game is held by the
// game and by wineserver, which runs first as a launcher leaves it. Discovery still learns
// the game's server, and the study reports its flow.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "core/json.h"
#include "discovery/discovery.h"
#include "mode_child.h"
#include "modes/modes.h"
#include "netns/process.h"
#include "netns/topo.h"
#include "platform/sys.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kWine = "/usr/lib/wine/wine64";
const fs::path kWineserver = "/usr/lib/wine/wineserver";
const Ipv4 game_server = Ipv4::of(203, 0, 113, 77);

// Wine in a prefix of its own, quiet and without a display; the environment is built before
// any fork, as the test runs threads.
struct Wine {
  fs::path prefix;
  std::vector<std::string> env;

  explicit Wine(const fs::path& dir) : prefix(dir / "prefix") {
    fs::create_directories(prefix);
    env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "WINEPREFIX=" + prefix.string(), "WINEARCH=win64",
           "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};
  }
  ~Wine() { (void)run({kWineserver.string(), "-k"}); }

  pid_t start(const std::vector<std::string>& argv) const {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      (void)!::chdir(prefix.parent_path().c_str());
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  std::optional<int> run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) const {
    return test::wait_child(start(argv), limit);
  }
};

std::vector<std::uint32_t> pids_named(const std::function<bool(const std::string&)>& match) {
  std::vector<std::uint32_t> out;
  for (const auto& p : list_processes())
    if (match(p.exe_name)) out.push_back(p.pid);
  return out;
}

// Polls every 50 ms until `done` holds or `limit` passes.
bool wait_until(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool is_game(const std::string& name) { return name == "cs2.exe"; }

std::string pids_text(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (std::uint32_t p : pids) out += std::to_string(p) + " ";
  return out.empty() ? "none" : out;
}

std::string endpoints_text() {
  std::string out;
  for (const auto& e : list_udp_endpoints()) out += std::to_string(e.local.port) + ":[" + pids_text(e.pids) + "] ";
  return out.empty() ? "none" : out;
}

TEST(WineGame, DiscoveryAndTheStudyCreditTheGameNotWineserver) {
  TRELVO_NEED_TOPO(topo);
  if (!fs::exists(kWine) || !fs::exists(kWineserver)) GTEST_SKIP() << "Wine is not installed";
  test::TempDir dir("wine");
  const fs::path game_exe = fs::path(TRELVO_WINE_GAME);
  fs::copy_file(game_exe, dir.path / "cs2.exe");
  Wine wine(dir.path);

  // wineserver first, then the prefix is made, as a launcher would have done.
  ASSERT_EQ(wine.run({kWineserver.string(), "-p"}), 0);
  std::vector<std::uint32_t> servers;
  ASSERT_TRUE(wait_until(30s, [&] {
    servers = pids_named([](const std::string& n) { return n.starts_with("wineserver"); });
    return !servers.empty();
  }));
  ASSERT_EQ(wine.run({kWine.string(), "cmd", "/c", "echo", "ready"}, 240s), 0);

  const std::string exe = (dir.path / "cs2.exe").string();
  {
    auto d = new_discovery("TrelvoDiscoveryTest-wine-" + std::to_string(::getpid()));
    start_discovery(d);
    ASSERT_TRUE(d.trace) << d.error.value_or("");
    pid_t game = wine.start({kWine.string(), exe, "203.0.113.77", "27015", "120"});
    std::vector<std::uint32_t> games;
    ASSERT_TRUE(wait_until(120s, [&] { return !(games = pids_named(is_game)).empty(); }));
    set_watched_pids(d, {games.begin(), games.end()});

    // The game's socket is wineserver's too, and wineserver's pid is the lower.
    // The game is looked for anew each round: a process that took its name before Wine had
    // finished starting it may not be the one that opens the socket.
    std::vector<std::uint32_t> holders;
    const bool shared = wait_until(60s, [&] {
      games = pids_named(is_game);
      for (const auto& e : list_udp_endpoints())
        for (std::uint32_t g : games)
          if (std::find(e.pids.begin(), e.pids.end(), g) != e.pids.end()) {
            holders = e.pids;
            games = {g};
          }
      return !holders.empty();
    });
    ASSERT_TRUE(shared) << "no UDP socket of the game; processes named cs2.exe: " << pids_text(games)
                        << "; UDP sockets' holders: " << endpoints_text();
    EXPECT_TRUE(std::any_of(holders.begin(), holders.end(), [&](std::uint32_t p) {
      return std::find(servers.begin(), servers.end(), p) != servers.end() && p < games.front();
    })) << "the game's socket is not shared with the wineserver started first";

    auto found = [&](const DiscoverySnap& s) {
      return std::any_of(s.flows.begin(), s.flows.end(), [](const SnapFlow& f) { return f.server == game_server; });
    };
    ASSERT_TRUE(wait_until(60s, [&] { return found(discovery_snapshot(d)); })) << "discovery saw no flow of the game";
    {
      std::lock_guard lock(d.flow_table->mutex);
      const Flow& f = d.flow_table->table.flows.at(game_server);
      EXPECT_EQ(f.pid, games.front());
      EXPECT_EQ(f.port, 27015);
    }
    ::kill(game, SIGKILL);
    (void)test::wait_child(game, 10s);
    ASSERT_TRUE(wait_until(30s, [] { return pids_named(is_game).empty(); }));
    stop_discovery(d);
  }

  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  pid_t game = wine.start({kWine.string(), exe, "203.0.113.77", "27015", "10"});
  ASSERT_TRUE(wait_until(120s, [] { return !pids_named(is_game).empty(); }));
  pid_t study = test::start_mode_child({home}, [] {
    return run_study({"trelvo", "--study", "cs2", "--minutes", "2", "--quiet"});
  });
  ASSERT_EQ(test::wait_child(game, 120s), 0);
  ASSERT_EQ(test::wait_child(study, 150s), 0);
  auto doc = json_parse(test::read_text(home / "study-cs2.json"));
  ASSERT_TRUE(doc) << doc.error().message;
  const Json& r = *doc;
  EXPECT_EQ(r["game_process_seen"], true);
  const Json* flow = nullptr;
  for (const auto& f : r["flows"])
    if (f["server"] == "203.0.113.77" && f["port"] == 27015) flow = &f;
  ASSERT_TRUE(flow) << r.dump(2);
  EXPECT_EQ((*flow)["process"], "cs2.exe");
  EXPECT_GE((*flow)["packets_up"].get<int>(), 100);  // about 50 a second for 10 s
}

}  // namespace
}  // namespace trelvo
