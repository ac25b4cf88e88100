// The real helper against a wireguard-go relay of the harness: Connect to Active, status lines
// every 250 ms, discovery of a match server, and clean-up when the window's process dies.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <set>

#include "discovery/live_support.h"
#include "engine/netns_support.h"
#include "platform/pipe.h"
#include "worker/messages.h"
#include "worker/worker_support.h"

namespace trelvo::testing {
namespace {

// The window's side of the test: reads every status line and keeps the last good one.
struct StatusWatch {
  int down;
  std::mutex mu;
  std::optional<FromWorker> last;
  std::set<Ipv4> flow_servers;  // of every line's discovery
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::atomic<bool> ended{false};
  std::atomic<bool> paused{false};
  std::thread reader;

  explicit StatusWatch(int fd) : down(fd) {
    reader = std::thread([this] {
      LineReader r(down);
      std::string line;
      while (r.read_line(line) == LineReader::Outcome::Line) {
        auto msg = deserialize_from_worker(line);
        {
          std::lock_guard lock(mu);
          arrivals.push_back(std::chrono::steady_clock::now());
          if (msg)
            for (const SnapFlow& f : msg->discovery.flows) flow_servers.insert(f.server);
          if (msg) last = std::move(*msg);
        }
        while (paused) std::this_thread::sleep_for(20ms);
      }
      ended = true;
    });
  }
  ~StatusWatch() {
    ::shutdown(down, SHUT_RDWR);
    reader.join();
  }
  bool wait(const std::function<bool(const FromWorker&)>& ok, std::chrono::milliseconds timeout) {
    return test::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return last && ok(*last);
        },
        timeout);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return arrivals.size();
  }
};

std::size_t unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? std::size_t(n) : 0;
}

// The window stops reading until the helper's lines no longer fit (the queue stops growing),
// then for longer than any send time-out, and reads again.
bool stall_reading(StatusWatch& watch, std::chrono::seconds beyond) {
  watch.paused = true;
  std::size_t queued = 0;
  const bool full = test::wait_until(
      [&] {
        const std::size_t before = unread_bytes(watch.down);
        std::this_thread::sleep_for(2s);
        queued = unread_bytes(watch.down);
        return queued > 0 && queued == before;
      },
      180s);
  std::fprintf(stderr, "[ figures ] status lines queued while the window does not read: %zu bytes\n", queued);
  std::this_thread::sleep_for(beyond);
  watch.paused = false;
  return full;
}

std::string rss_of(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return line;
  return "VmRSS: unknown";
}

// The real helper of the window's user, and the window connected and signed in. The first
// failed expectation is kept.
struct HelperRun {
  std::string first;
  std::string home, token;
  Spawned worker;
  TrelvoClient client;

  HelperRun(const std::string& tag, char token_fill) : home(make_user_dir(tag)), token(hex_token(token_fill)) {
    const std::string pipe = "TrelvoHQ-" + std::to_string(::getpid()) + "-" + tag;
    worker = start_worker(pipe, token, home);
    client = connect_as_trelvo(pipe);
    if (expect(client.up >= 0 && client.down >= 0, "the client did not get both pipes"))
      expect(bool(write_pipe_line(client.up, to_worker_line(ToWorker::Hello{token}))), "Hello");
  }
  bool expect(bool ok, const std::string& what) {
    if (!ok && first.empty()) first = what;
    return ok;
  }
  void send(const ToWorker& m) { expect(bool(write_pipe_line(client.up, to_worker_line(m))), "a write failed"); }
};

TEST(WorkerNetns, ConnectDiscoverAndCleanUpWhenTheWindowDies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  std::string err = with_private_run([&] {
    HelperRun run("live", 'e');
    if (!run.first.empty()) return run.first;
    auto expect = [&](bool ok, const std::string& what) { return run.expect(ok, what); };
    auto& [first, home, token, worker, client] = run;
    // A sender that looks like a game in a match, the window user's, and two of another user
    // that the helper must not trace: one it is asked to watch, and one on a port where the
    // game holds an IPv6-only socket. Forked before our reader thread starts.
    const Ipv4 beside_server = *Ipv4::parse("203.0.113.79");
    const live::Spawned beside = live::spawn_sender({.targets = {{beside_server, 27015}}, .tick = 20ms, .limit = 60s});
    pid_t game = live::spawn_sender({.targets = {{*Ipv4::parse("203.0.113.77"), 27015}}, .tick = 20ms, .limit = 60s,
                                     .uid = kOtherUser, .v6_only = {beside.port}}).pid;
    expect(beside.port != 0 && game > 0, "the senders could not bind their sockets");
    pid_t foreign = live::spawn_sender({{*Ipv4::parse("203.0.113.78"), 27015}}, std::chrono::milliseconds(20), 1, 60s);
    StatusWatch watch(client.down);
    auto send = [&](const ToWorker& m) { run.send(m); };

    // Routes a root process must never take from the window: nothing is installed.
    Cmd::Connect risky = topo_connect({topo_profile(topo, 0, "Relay 1", false)});
    risky.routes = {*parse_wire_route("0.0.0.0/0"), *parse_wire_route("192.168.0.0/16")};
    send(ToWorker::Engine{risky});
    expect(watch.wait([](const FromWorker& f) {
      return f.state.status == EngineStatus::off() && !f.state.events.empty() &&
             f.state.events.back().find("No game routes") != std::string::npos;
    }, 60s), "a Connect with only refused routes did not end in Off");
    expect(count_lines(topo, "ip -4 route show table all | grep -w TrelvoHQ") == 0, "a refused route was installed");

    const auto connect_at = std::chrono::steady_clock::now();
    send(ToWorker::Engine{topo_connect({topo_profile(topo, 0, "Relay 1", true)})});
    bool active = watch.wait([](const FromWorker& f) { return f.state.status == EngineStatus::active(); }, 90s);
    expect(active, "the session did not reach Active");
    if (active) {
      std::fprintf(stderr, "[ figures ] Connect to Active through the helper: %.2f s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_at).count());
      expect(udp_echo("203.0.113.9"), "no echo through the tunnel");
      const std::size_t before = watch.count();
      std::this_thread::sleep_for(3s);
      const std::size_t lines = watch.count() - before;
      expect(lines >= 6 && lines <= 16, fmt::format("{} status lines in 3 s", lines));
      std::fprintf(stderr, "[ figures ] helper while Active: %s\n", rss_of(worker.pid).c_str());

      expect(stall_reading(watch, 8s), "the status lines never filled the pipe");
      test::wait_until([&] { return unread_bytes(watch.down) == 0; }, 30s);
      std::this_thread::sleep_for(500ms);
      const std::size_t drained = watch.count();
      expect(test::wait_until([&] { return watch.count() > drained + 4; }, 30s) && !watch.ended,
             "the status lines did not resume after the window read again");
      expect(watch.wait([](const FromWorker& f) { return f.state.status == EngineStatus::active(); }, 5s),
             "the session is no longer Active after the window stopped reading");
      expect(count_lines(topo, "ip -4 route show table all | grep -w TrelvoHQ") > 0, "the game routes went");
      expect(udp_echo("203.0.113.9"), "no echo through the tunnel after the window stopped reading");
    }

    send(ToWorker::SetPids{{std::uint32_t(foreign), std::uint32_t(game)}});
    send(ToWorker::SetPids{{std::uint32_t(game), std::uint32_t(foreign)}});
    send(ToWorker::StartDiscovery{});
    expect(watch.wait([](const FromWorker& f) {
      const auto& d = f.discovery;
      return d.running && d.phase == DiscoveryPhase::Match && !d.match_servers.empty() &&
             d.match_servers[0] == *Ipv4::parse("203.0.113.77");
    }, 40s), "discovery reported no Match for 203.0.113.77");
    std::this_thread::sleep_for(2s);
    expect(watch.wait([](const FromWorker& f) {
      for (const auto& server : f.discovery.match_servers)
        if (server == *Ipv4::parse("203.0.113.78")) return false;
      return true;
    }, 1s), "another user's process was traced");
    {
      std::lock_guard lock(watch.mu);
      expect(!watch.flow_servers.count(beside_server), "another user's flow beside the game's IPv6-only socket was traced");
    }
    live::end_process(game);
    live::end_process(foreign);
    live::end_process(beside.pid);

    // The window's process dies: its descriptors close with it.
    ::kill(client.process.pid, SIGKILL);
    ::waitpid(client.process.pid, nullptr, 0);
    client.close_all();
    expect(wait_code(worker.pid, 30s) == 0, "the helper did not exit 0 after the window went");
    expect(count_lines(topo, "ip -o link show type tun") == 0, "the TUN device is still there");
    expect(count_lines(topo, "ip -4 route show table all | grep -w TrelvoHQ") == 0, "routes are still there");
    const std::string log = read_file(home + "/trelvo.log");
    expect(contains(log, "worker: window disconnected; removing routes"), "no disconnect line");
    const std::string foreign_line = fmt::format("process {} does not belong to the window's user", foreign);
    expect(contains(log, foreign_line) && log.find(foreign_line) == log.rfind(foreign_line),
           "the foreign pid was not logged exactly once");
    expect(!contains(log, topo.client_private), "the private key reached the log");
    expect(!contains(log, token), "the token reached the log");
    std::filesystem::remove_all(home);
    return first;
  });
  EXPECT_EQ(err, "");
}

// A game in a match on a socket connected before Turn ON, bound to the PC's own address:
// through the tunnel its flow carries the tunnel's translated address, and discovery keeps
// counting it as the game's.
TEST(WorkerNetns, DiscoveryKeepsAPreOpenedConnectedFlowThroughTurnOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  std::string err = with_private_run([&] {
    HelperRun run("preopened", 'f');
    if (!run.first.empty()) return run.first;
    auto expect = [&](bool ok, const std::string& what) { return run.expect(ok, what); };
    auto send = [&](const ToWorker& m) { run.send(m); };
    const Ipv4 server = *Ipv4::parse("203.0.113.9");  // echoes every datagram
    const live::Spawned game = live::spawn_sender(
        {.targets = {{server, 7}}, .tick = 20ms, .limit = 90s, .uid = kOtherUser, .connected = true});
    expect(game.port != 0, "the game could not connect its socket");
    StatusWatch watch(run.client.down);
    auto in_a_match_with_the_server = [&](const FromWorker& f) {
      const auto& d = f.discovery;
      const bool counted = std::any_of(d.flows.begin(), d.flows.end(),
                                       [&](const SnapFlow& s) { return s.server == server && s.pps >= 15; });
      return d.running && d.phase == DiscoveryPhase::Match && counted &&
             std::find(d.match_servers.begin(), d.match_servers.end(), server) != d.match_servers.end();
    };

    send(ToWorker::SetPids{{std::uint32_t(game.pid)}});
    send(ToWorker::StartDiscovery{});
    expect(watch.wait(in_a_match_with_the_server, 40s), "discovery reported no Match before Turn ON");
    send(ToWorker::Engine{topo_connect({topo_profile(topo, 0, "Relay 1", false)})});
    std::uint64_t rx = 0;
    const bool active = watch.wait([&](const FromWorker& f) {
      rx = f.state.game_rx_total;
      return f.state.status == EngineStatus::active();
    }, 90s);
    expect(active, "the session did not reach Active");
    // Five seconds of the game's replies through the tunnel: a flow discovery lost by then
    // has had no datagram counted for longer than its rate lasts.
    std::optional<FromWorker> line;
    expect(active && watch.wait([&](const FromWorker& f) {
      if (f.state.game_rx_total < rx + 250) return false;
      line = f;
      return true;
    }, 60s), "the game's replies did not come through the tunnel");
    expect(line && in_a_match_with_the_server(*line), "discovery stopped counting the game's flow after Turn ON");
    live::end_process(game.pid);

    ::kill(run.client.process.pid, SIGKILL);
    ::waitpid(run.client.process.pid, nullptr, 0);
    run.client.close_all();
    expect(wait_code(run.worker.pid, 30s) == 0, "the helper did not exit 0 after the window went");
    expect(count_lines(topo, "ip -o link show type tun") == 0, "the TUN device is still there");
    std::filesystem::remove_all(run.home);
    return run.first;
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace trelvo::testing
