// The engine link of an unelevated window (uid 65534): commands queue and launch the real
// helper through a stand-in elevation helper, the session runs against wireguard-go, and
// everything is gone at the end.
#include <gtest/gtest.h>

#include "core/home.h"
#include "account/tunnel_session.h"
#include "core/logger.h"
#include "engine/netns_support.h"
#include "routes/route_journal.h"
#include "worker/engine_link.h"
#include "worker/worker_support.h"

namespace trelvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every path derives from the process id, so two test processes at once keep apart. The members
// are initialised in declaration order, so dir must stay ahead of home and elevate, and elevate
// ahead of pkexec. The copy constructor is deleted because the destructor of a second Fixture
// would kill and reap the same process again.
struct Fixture {
  std::string dir = "/tmp/trelvo-link-" + std::to_string(::getpid());
  std::string home = dir + "/home";
  std::string elevate = dir + "/elevate";  // only the window's user enters it
  std::string pkexec = elevate + "/pkexec";
  pid_t stand_in = -1;  // the elevation stand-in's root server, for the window's user alone
  Fixture() = default;
  Fixture(const Fixture&) = delete;
  ~Fixture() {
    // The guard matters because kill() with -1 signals every process it may reach, and with 0 the
    // caller's own group. The field stays -1 until prepare() has spawned the server.
    if (stand_in <= 0) return;
    ::kill(stand_in, SIGKILL);
    ::waitpid(stand_in, nullptr, 0);
  }
};

// The window's user gets a home of the test's in a private copy of the user database, so the
// root helper (which finds the home through PKEXEC_UID) and the window share one folder.
bool prepare(Fixture& f) {
  std::filesystem::remove_all(f.dir);
  std::filesystem::create_directories(f.home);
  ::chmod(f.dir.c_str(), 0755);
  ::chown(f.home.c_str(), kOtherUser, kOtherUser);
  std::istringstream in(read_file("/etc/passwd"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The name is checked as well as the number, since ":65534:" would also match an account that
    // only has that group id.
    if (line.find(":" + std::to_string(kOtherUser) + ":") != std::string::npos && line.rfind("nobody:", 0) == 0) {
      // name:x:uid:gid:gecos:home:shell
      std::vector<std::string> parts;
      std::stringstream ss(line);
      for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
      // In "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin" the split gives seven
      // parts and index 5 is the home folder. The line is then joined again with the other fields
      // unchanged.
      if (parts.size() >= 6) parts[5] = f.home;
      line.clear();
      for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ":" : "") + parts[i];
    }
    out += line + "\n";
  }
  std::ofstream(f.dir + "/passwd") << out;
  std::filesystem::create_directory(f.elevate);
  std::filesystem::copy_file(TRELVO_BINARY_DIR "/tests/worker/trelvo_fake_pkexec", f.pkexec);
  // Owner and mode are set before the server starts, so its socket appears in a folder that is
  // already closed to other ordinary users.
  if (::chmod(f.elevate.c_str(), 0700) != 0 || ::chown(f.elevate.c_str(), kOtherUser, kOtherUser) != 0) return false;
  const std::string socket = f.elevate + "/pkexec.sock";
  // The pid is stored at once, so the Fixture destructor ends the server even when the wait below
  // fails.
  f.stand_in = spawn_process({f.pkexec, "--serve", socket, std::to_string(kOtherUser), trelvo_exe()}, std::nullopt, {},
                             false, "", f.dir + "/stand-in.log").pid;
  // The socket file is the sign that the server is up. The && keeps the private user database from
  // being set up when the socket has not appeared within 10 s.
  return test::wait_until([&] { return std::filesystem::exists(socket); }, 10s) &&
         test::private_etc({{"passwd", f.dir + "/passwd"}});
}

// The opener of the test: a trelvo process of the same user connects the pipes and hands them over.
Result<std::pair<PipeFd, PipeFd>> open_through_trelvo(const std::string& name, std::chrono::milliseconds timeout,
                                                      const std::function<bool()>& gone) {
  TrelvoClient c;
  c.process = spawn_process({trelvo_exe()}, std::nullopt,
                            {"LD_PRELOAD=" + preload_lib(), "TRELVO_TEST_PIPE=" + name, "TRELVO_TEST_ENDS=both"}, true);
  std::vector<int> fds;
  const auto end = Clock::now() + timeout;
  // The wait is cut into slices of 100 ms so that gone() and the deadline are looked at in
  // between. A helper that ends early is therefore noticed within about one slice, not after the
  // whole time-out.
  while (!receive_fds(c.process.handoff, fds, 100ms)) {
    if (gone() || Clock::now() > end) {
      ::kill(c.process.pid, SIGKILL);
      ::waitpid(c.process.pid, nullptr, 0);
      c.close_all();
      return fail("could not reach the network helper: the test client got no pipes");
    }
  }
  // Index 0 and index 1 are the two pipes in the order in which the client handed them over. With
  // fewer than two descriptors, at() throws instead of reading past the end.
  std::pair<PipeFd, PipeFd> p(PipeFd(fds.at(0)), PipeFd(fds.at(1)));
  // The thread works on its own copy of c, because the original goes out of scope when this
  // function returns. It is detached so that the pipes are returned without the 5 s wait, and it
  // also reaps the client.
  std::thread([c]() mutable {  // the connecting process may go once the helper has seen it
    std::this_thread::sleep_for(5s);
    c.close_all();
    ::waitpid(c.process.pid, nullptr, 0);
  }).detach();
  return p;
}

EngineLinkOptions link_options(const Fixture& f) {
  EngineLinkOptions o;
  o.elevated = false;
  o.launch.helper = f.pkexec;
  o.launch.exe = trelvo_exe();
  o.launch.open_pipes = open_through_trelvo;
  return o;
}

// Polls the link once per 20 ms "frame" until `ok`.
bool frames_until(EngineLink& link, const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  // The launch is polled before the predicate is asked, so ok() sees what this frame changed. A
  // caller that waited without polling would leave the launch where it is.
  return test::wait_until([&] {
    poll_worker_launch(link, false);
    return ok();
  }, timeout);
}

bool is_status(const EngineLink& link, EngineStatus s) { return current_engine_state(link).status == s; }

// Runs in the forked child as the unprivileged user. A gtest assertion there would be recorded
// only in the child's memory, so failures are returned as text, which run_window() sends to the
// parent through a pipe. An empty string means success.
std::string the_window(const Fixture& f, const Topo& topo) {
  std::string first;
  // Prints every failure but keeps only the first for the return value, since later ones are often
  // its consequence. It does not stop the run, so the shutdown calls below are still reached.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok && first.empty()) first = what;
    if (!ok) std::fprintf(stderr, "window: %s\n", what.c_str());
    return ok;
  };
  auto step = [](const char* what) { std::fprintf(stderr, "window: %s\n", what); };
  install_logger();
  auto connect = [&] { return topo_connect({topo_profile(topo, 0, "Relay 1", true)}); };

  step("a refused prompt");
  ::setenv("TRELVO_FAKE_PKEXEC", "refuse", 1);
  {
    auto link = new_engine_link(false, link_options(f));
    const auto t0 = Clock::now();
    send_engine_command(*link, connect());
    // Checked before any frame is polled: the launch has to begin inside send_engine_command()
    // itself.
    expect(link->launch.has_value(), "a Connect started no launch");
    expect(frames_until(*link, [&] { return link->last_error.has_value(); }, 20s), "no refusal");
    expect(link->last_error == std::string(kElevationRefused), "wrong refusal text: " + link->last_error.value_or(""));
    // The 20 s above only bounds the polling. This tighter limit is what tells a refusal that was
    // noticed from one that merely timed out.
    expect(Clock::now() - t0 < 10s, "the refusal took the whole connect time-out");
    expect(link->queue.empty() && !link->launch, "the queue was not emptied");
    // A helper that ends at once (it got no rights) is seen at once, too.
    ::setenv("TRELVO_FAKE_PKEXEC", "unelevated", 1);
    const auto t1 = Clock::now();
    send_engine_command(*link, connect());
    expect(!link->last_error, "a new launch did not clear the last error");
    expect(frames_until(*link, [&] { return link->last_error.has_value(); }, 20s), "no failure for an early exit");
    // rfind() with position 0 is a prefix test, so the reason after the colon may vary.
    // value_or("") turns a missing error into a failed check instead of an exception.
    expect(link->last_error.value_or("").rfind("could not reach the network helper: ", 0) == 0,
           "early exit: " + link->last_error.value_or(""));
    expect(Clock::now() - t1 < 10s, "an early exit took the whole connect time-out");
    shutdown_engine_link(*link);
    wait_engine_link_shutdown(*link, 10s);
  }
  ::unsetenv("TRELVO_FAKE_PKEXEC");

  step("a session through the helper");
  {
    auto link = new_engine_link(false, link_options(f));
    send_engine_command(*link, Cmd::TestRoutes{{topo_profile(topo, 0, "Relay 1", false)}});
    expect(!link->launch && !link->client, "a route test started a launch");
    const auto t0 = Clock::now();
    send_engine_command(*link, connect());
    send_engine_command(*link, Cmd::AddRoutes{{*parse_wire_route("8.8.8.0/24")}});
    // No frame is polled between the two sends, so both commands must still be waiting here.
    expect(link->queue.size() == 2, "Connect and AddRoutes were not queued");
    bool active = frames_until(*link, [&] { return link->worker_connected() && is_status(*link, EngineStatus::active()); }, 90s);
    if (expect(active, "the session did not reach Active through the link"))
      std::fprintf(stderr, "[ figures ] Connect to Active through the link (launch included): %.2f s\n",
                   std::chrono::duration<double>(Clock::now() - t0).count());
    auto s = current_engine_state(*link);
    expect(s.relay_label == "Relay 1", "the state copy does not show the session");
    // The route is polled for because Active may be reported before the queued AddRoutes has been
    // carried out.
    expect(frames_until(*link, [&] {
      auto r = current_engine_state(*link).routes;
      return std::find(r.begin(), r.end(), "8.8.8.0/24") != r.end();
    }, 30s), "AddRoutes did not reach the live session");
    expect(udp_echo("203.0.113.9"), "no echo through the helper's tunnel");
    // A link without a helper reports this very error, so its absence shows that the snapshot came
    // from somewhere else.
    expect(current_discovery_snap(*link).error != std::string(kNeedsAdminDiscovery), "the snapshot is not the helper's");
    send_engine_command(*link, Cmd::Disconnect{});
    expect(frames_until(*link, [&] { return is_status(*link, EngineStatus::off()); }, 30s), "Disconnect did not turn it off");
    shutdown_engine_link(*link);
    wait_engine_link_shutdown(*link, 10s);
    expect(!link->worker_connected(), "the helper is still connected after the shutdown");
    // One more frame after the shutdown gives the link the chance to take the closed connection
    // for a lost helper, which a wanted quit must not do.
    poll_worker_launch(*link, false);
    expect(!link->last_error, "a quit brought a notice");
  }

  step("Disconnect during the launch");
  {
    auto link = new_engine_link(false, link_options(f));
    send_engine_command(*link, connect());
    send_engine_command(*link, Cmd::Disconnect{});
    expect(link->queue.empty(), "Disconnect left the Connect queued");
    expect(link->launch.has_value(), "the launch was not under way");
    expect(frames_until(*link, [&] { return link->worker_connected(); }, 60s), "the helper did not connect");
    // A Connect that had wrongly survived would need time to show itself, so the status is read
    // only after this pause.
    std::this_thread::sleep_for(3s);
    poll_worker_launch(*link, false);
    expect(is_status(*link, EngineStatus::off()) && current_engine_state(*link).message == "Ready",
           "the connection turned itself on");

    step("the helper killed mid-session");
    // The helper of the cancelled launch is still connected, so this Connect goes to it without
    // another prompt.
    send_engine_command(*link, connect());
    expect(frames_until(*link, [&] { return is_status(*link, EngineStatus::active()); }, 90s), "second session not Active");
    // The window runs as an ordinary user and cannot signal a root process. It leaves this file in
    // the shared home instead, and the parent's loop in run_window() does the killing.
    std::ofstream(f.home + "/kill-helper") << "now";
    expect(frames_until(*link, [&] { return link->last_error.has_value(); }, 30s), "no notice for a killed helper");
    expect(link->last_error == std::string(kWorkerStopped), "killed helper: " + link->last_error.value_or(""));
    expect(!std::filesystem::exists(route_journal_path()), "the journal of the killed helper is still there");
    // Repair launches a helper, whose start runs the recovery.
    start_worker_launch(*link);
    expect(frames_until(*link, [&] { return link->worker_connected(); }, 60s), "Repair did not launch a helper");
    shutdown_engine_link(*link);
    wait_engine_link_shutdown(*link, 10s);
  }
  const std::string log = read_file((home_dir() / "trelvo.log").string());
  expect(contains(log, "network helper connected") && contains(log, "worker: client authenticated"),
         "the window and its helper do not share one log");
  // Read at the end so that the log covers all the sessions above.
  expect(!contains(log, topo.client_private), "the private key reached the log");
  return first;
}

// Ends the helper of `window` (found by its pipe name) when the window asks for it.
void kill_helper_of(pid_t window) {
  // The closing dash keeps process ids apart: "TrelvoHQ-12-" does not match a pipe of process 123.
  const std::string mark = "TrelvoHQ-" + std::to_string(window) + "-";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = read_file(e.path().string() + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes; spaces make it one ordinary
    // text to search.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // The folder name is turned into a number only after both texts have matched, since /proc also
    // holds entries that are not process ids, such as "sys", on which std::stoi would throw.
    if (contains(cmd, "--worker") && contains(cmd, mark)) ::kill(std::stoi(e.path().filename().string()), SIGKILL);
  }
}

// Runs `window` as the other user beside a stand-in elevation helper that serves that user,
// then checks that nothing is left: no helper, no TUN device, no routes, nothing in /run/trelvo.
// `after` runs as root once the window is gone. The text of the first failure, or "".
std::string run_window(const Topo& topo, const std::function<std::string(const Fixture&)>& window,
                       const std::function<void()>& after = [] {}) {
  return with_private_run([&] {
    Fixture f;
    ::setenv("TRELVOHQ_HOME", (f.dir + "/root-home").c_str(), 1);  // this root process's own journal and log
    if (!prepare(f)) return std::string("could not prepare the user's home and the stand-in helper");
    int result[2];
    // Close-on-exec keeps the write end out of the programs the window starts. If one of them held
    // it, the parent would see no end of file until that program ended, too.
    if (::pipe2(result, O_CLOEXEC) != 0) return std::string("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      ::close(result[0]);
      // This text is what the parent receives if any of the three calls below fails, as window()
      // is then not run.
      std::string out = "could not become the other user";
      // The order is fixed: after setuid() the process no longer has the right to change its
      // groups.
      if (::setgroups(0, nullptr) == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0) {
        ::setenv("HOME", f.home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("TRELVOHQ_HOME");  // the window finds its home like a user's process
        out = window(f);
      }
      (void)!::write(result[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(result[1]);
    std::string out;
    // Collects the child's text until end of file. A window that passed writes nothing, so the
    // first read returns 0 once it has exited. The poll of 100 ms lets the loop look for the kill
    // request while the pipe is silent.
    for (;;) {
      pollfd p{result[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        ssize_t n = ::read(result[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
      }
      // The request is removed once served. Otherwise the next round would also kill the helper
      // that the window launches afterwards.
      if (std::filesystem::exists(f.home + "/kill-helper")) {
        kill_helper_of(child);
        std::filesystem::remove(f.home + "/kill-helper");
      }
    }
    ::waitpid(child, nullptr, 0);
    // Returns at the first problem, with the window's own failure ahead of leftovers, which may
    // only be its result. The child has been reaped by now, so what is found has outlived it.
    auto left = [&]() -> std::string {
      if (!out.empty()) return out;
      if (count_lines(topo, "ip -o link show type tun") != 0) return "a TUN device is left";
      if (count_lines(topo, "ip -4 route show table all | grep -w TrelvoHQ") != 0) return "routes are left";
      // A killed helper's record of its translation stays, as its journal does, for recovery.
      for (const auto& e : std::filesystem::directory_iterator("/run/trelvo"))
        if (e.path().extension() != ".lock" && e.path().extension() != ".nat")
          return "left in /run/trelvo: " + e.path().string();
      // Unlike kill_helper_of(), this does not ask for "--worker": any process that still names a
      // pipe of this window counts.
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string cmd = read_file(e.path().string() + "/cmdline");
        if (contains(cmd, "TrelvoHQ-" + std::to_string(child) + "-")) return "a helper process is left";
      }
      // Reached only when every check above has passed.
      after();
      return "";
    };
    std::string err = left();
    std::filesystem::remove_all(f.dir);
    return err;
  });
}

TEST(EngineLinkNetns, UnelevatedWindowDrivesTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  // Makes the same connection without link or helper, so that the two printed figures show what
  // the launch costs. Nothing is asserted here; a session that misses Active just prints no
  // figure.
  auto the_same_in_process = [&] {
    auto engine = start_engine();
    const auto t0 = Clock::now();
    engine.cmd_tx.send(topo_connect({topo_profile(topo, 0, "Relay 1", true)}));
    auto s = wait_state(engine, is_active, 60s);
    if (is_active(s))
      std::fprintf(stderr, "[ figures ] Connect to Active in-process: %.2f s\n",
                   std::chrono::duration<double>(Clock::now() - t0).count());
    engine.cmd_tx.send(Cmd::Disconnect{});
    wait_state(engine, [](const EngineState& st) { return st.status == EngineStatus::off(); }, 30s);
    quit_engine(engine);
  };
  EXPECT_EQ(run_window(topo, [&](const Fixture& f) { return the_window(f, topo); }, the_same_in_process), "");
}

// Turn ON as the window makes it, five times with one helper: the connect job's check
// handshake, then at once the Connect, whose engine makes its own first handshake with the
// same key. Each reaches Active over every forwarder port, with no fall-back to plain WireGuard.
std::string turn_on_five_times(const Fixture& f, const Topo& topo) {
  install_logger();
  const RelayProfile relay = topo_profile(topo, 0, "Relay 1", true);
  // Made once, outside the loop, so that later rounds find the helper of the first still
  // connected.
  auto link = new_engine_link(false, link_options(f));
  std::string first;
  for (int i = 1; i <= 5 && first.empty(); ++i) {
    const auto t0 = Clock::now();
    if (auto checked = wait_for_relay({relay}, SessionWait{}); !checked) {
      first = "Turn ON " + std::to_string(i) + ": the check handshake failed: " + checked.error().message;
      break;
    }
    // Off is also the state before the Connect takes effect. The counter read here tells the two
    // apart: Off with a changed count means that a session was tried and has ended.
    const auto connects = current_engine_state(*link).connects;
    send_engine_command(*link, topo_connect({relay}));
    auto settled = [&] {
      auto s = current_engine_state(*link);
      return link->last_error || s.status == EngineStatus::active() ||
             (s.status == EngineStatus::off() && s.connects != connects);
    };
    // The result is not needed, because the status read next shows a time-out as well: it is then
    // not Active.
    frames_until(*link, settled, 90s);
    const auto s = current_engine_state(*link);
    if (s.status != EngineStatus::active()) {
      first = "Turn ON " + std::to_string(i) + " did not reach Active: " + link->last_error.value_or(s.message);
      break;
    }
    std::fprintf(stderr, "[ figures ] Turn ON %d: check to Active %.2f s, copies %u\n", i,
                 std::chrono::duration<double>(Clock::now() - t0).count(), s.copies);
    if (s.copies != kForwarderPorts.size())
      first = "Turn ON " + std::to_string(i) + " carries " + std::to_string(s.copies) + " copies, not " +
              std::to_string(kForwarderPorts.size());
    send_engine_command(*link, Cmd::Disconnect{});
    // The wait stands first in the condition so that it runs even after a wrong number of copies,
    // whose message the second half then keeps.
    if (!frames_until(*link, [&] { return is_status(*link, EngineStatus::off()); }, 30s) && first.empty())
      first = "Turn OFF " + std::to_string(i) + " did not reach Off";
  }
  shutdown_engine_link(*link);
  wait_engine_link_shutdown(*link, 10s);
  const std::string log = read_file((home_dir() / "trelvo.log").string());
  // Each hit is reported up to the end of its line. Without a closing newline, find() gives npos
  // and substr() stops at the end of the log.
  for (std::size_t at = 0; (at = log.find(" WARN ", at)) != std::string::npos; ++at)
    if (first.empty()) first = "a warning on the way: " + log.substr(at, log.find('\n', at) - at);
  return first;
}

TEST(EngineLinkNetns, EveryTurnOnKeepsMultipath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  EXPECT_EQ(run_window(topo, [&](const Fixture& f) { return turn_on_five_times(f, topo); }), "");
}

}  // namespace
}  // namespace trelvo::testing
