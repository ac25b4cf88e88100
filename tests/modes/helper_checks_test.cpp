// The self-test's report form and its network helper phase. The phase runs against a small
// stand-in helper: this program started again with "--worker", which checks the token it
// reads on standard input against the client's greeting and runs a real engine in-process
// against the fake relay, in a fresh network namespace.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "core/json.h"
#include "engine/engine.h"
#include "mode_child.h"
#include "modes/fake_relay.h"
#include "modes/selftest/selftest.h"
#include "routes/game_route.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// ---- the stand-in helper and its client, over one abstract AF_UNIX stream socket ----------

sockaddr_un socket_address(const std::string& pipe) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "trelvo-test-" + pipe;
  // Copying starts at sun_path + 1, so the first byte stays zero from the empty initialiser and
  // the address is abstract: no file appears and none has to be unlinked. The copy is capped two
  // bytes below the array's size, which cuts a long pipe name. Server and client both build the
  // address here and pass the whole struct's size, trailing zeros included; for an abstract
  // address a different length would be a different name.
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  return a;
}

// Reads one byte at a time so that nothing after the line break is taken from the stream and the
// next call starts exactly at the next line. End of stream and a read error both give false, and
// `line` may then hold an unfinished line.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// As the real helper's writes: a peer that has gone fails the write instead of ending the process.
void write_line(int fd, const std::string& line) {
  (void)!::send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
}

// The exit code tells the stages apart: 2 for bad arguments or no token, 5 when the socket can't
// be bound or listened on, 6 for a missing or wrong greeting, 0 once an accepted client has gone.
int fake_worker(const std::vector<std::string>& args) {
  if (args.size() != 6 || args[2] != "--pipe" || args[4] != "--sid" || args[5].empty()) return 2;
  std::string token;
  if (!std::getline(std::cin, token)) return 2;
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = socket_address(args[3]);
  if (::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv, 1) != 0) return 5;
  int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  std::string line;
  // The greeting is compared before the engine is started, so a wrong token ends the process with
  // no engine to clean up.
  if (fd < 0 || !read_line(fd, line) || line != "hello " + token) return 6;
  EngineHandle engine = start_engine();
  std::atomic<bool> closed{false};
  // The thread uses `closed`, `engine` and `fd` by reference, so it has to be joined before this
  // function returns. It looks at `closed` between sleeps, which lets the join take about 100 ms.
  std::thread reporter([&] {
    while (!closed) {
      const EngineState s = engine.state->copy();
      write_line(fd, Json({{"active", s.status.kind == EngineStatus::Kind::Active}, {"message", s.message}}).dump());
      std::this_thread::sleep_for(100ms);
    }
  });
  // The client's connection is the helper's lifetime: each line is a JSON object whose "conf"
  // becomes a Connect command, and the loop ends when the other side shuts down its socket or
  // dies.
  while (read_line(fd, line)) {
    Cmd::Connect c;
    c.game = "E2E helper";
    c.region = "test";
    c.relays = {RelayProfile{"e2e-helper", "test", Json::parse(line)["conf"].get<std::string>(), "", {}}};
    c.routes = {*parse_route_cidr("203.0.113.0/25")};
    (void)engine.cmd_tx.send(std::move(c));
  }
  closed = true;  // the window went away: clean up and end
  reporter.join();
  (void)engine.cmd_tx.send(Cmd::Quit{});
  // Returning ends the process, so after Quit the engine gets up to 10 s to report that it is
  // done.
  EngineDone done;
  (void)engine.done_rx.recv_timeout(10s, done);
  return 0;
}

// Owns the connected socket and a thread that turns the worker's state lines into the latest
// EngineState. Callers get a copy of it under the mutex, so polling never waits for the network.
class FakeClient final : public HelperClient {
 public:
  explicit FakeClient(int fd) : fd_(fd), reader_([this] { read_states(); }) {}
  // The order matters: the shutdown wakes a reader blocked in read, the join then returns, and the
  // descriptor is closed last so that its number can't be reused while the thread still reads from
  // it.
  ~FakeClient() override {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // A Connect is reduced to its first relay's conf, as the worker fills in the game, region and
  // routes itself. Other commands write nothing to the socket. A Connect without relays makes
  // at(0) throw.
  Status send_engine(const Cmd& cmd) override {
    if (auto* c = std::get_if<Cmd::Connect>(&cmd.value)) write_line(fd_, Json({{"conf", c->relays.at(0).conf}}).dump());
    return {};
  }
  EngineState engine_state() override {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  void read_states() {
    for (std::string line; read_line(fd_, line);) {
      const Json j = Json::parse(line);
      std::lock_guard lock(mu_);
      // One flag carries the status, so anything but active shows up as connecting, even an engine
      // that is idle or has failed; the message is what tells those apart.
      state_.status = j["active"].get<bool>() ? EngineStatus::active() : EngineStatus::connecting("");
      state_.message = j["message"].get<std::string>();
    }
  }
  int fd_;
  std::mutex mu_;
  EngineState state_;
  // Declared last because members are initialised in this order: the thread starts in the
  // constructor and at once uses the descriptor, the mutex and the state.
  std::thread reader_;
};

class FakeConnector final : public HelperConnector {
 public:
  Result<std::unique_ptr<HelperClient>> connect(const std::string& pipe, const std::string& token,
                                                std::chrono::milliseconds timeout) override {
    // The worker needs time to start and listen, so a refused connection is retried every 100 ms
    // with a new socket. The deadline is looked at after a failed attempt, so even a zero timeout
    // gets one try.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = socket_address(pipe);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // No reply to the greeting is awaited: a wrong token still yields a client here, and the
        // refusal shows as the worker ending with 6.
        write_line(fd, "hello " + token);
        return std::unique_ptr<HelperClient>(std::make_unique<FakeClient>(fd));
      }
      ::close(fd);
      if (std::chrono::steady_clock::now() > end) return fail("could not reach the network helper: no pipe");
      std::this_thread::sleep_for(100ms);
    }
  }
};

// ---- tests -------------------------------------------------------------------------------

TEST(CheckLog, LinesAndResult) {
  CheckLog log;
  EXPECT_TRUE(record_check(log, "route journal cleared", true, ""));
  // An empty detail still leaves the colon and the space after the name. The second argument adds
  // the blank line and the RESULT line.
  EXPECT_EQ(check_report_text(log, true), "[PASS] route journal cleared: \n\nRESULT: ALL PASSED");
  EXPECT_FALSE(record_check(log, "disconnect", false, "in 15.5s"));
  EXPECT_EQ(check_report_text(log, true),
            "[PASS] route journal cleared: \n[FAIL] disconnect: in 15.5s\n\nRESULT: FAILURES");
  EXPECT_EQ(check_report_text(log, false), "[PASS] route journal cleared: \n[FAIL] disconnect: in 15.5s");
  // A failure text from the engine may hold a line break: the check stays one line.
  CheckLog multi;
  record_check(multi, "connect", false, "relay refused\r\nsecond line\tend");
  EXPECT_EQ(check_report_text(multi, false), "[FAIL] connect: relay refused\\r\\nsecond line\\tend");
  EXPECT_EQ(fmt_discovery_phase(DiscoveryPhase::Match), "Match");
  EXPECT_EQ(fmt_optional(std::nullopt), "None");
  EXPECT_EQ(fmt_optional(1380), "Some(1380)");
}

TEST(HelperChecks, WithoutTheHelpersClientBothChecksFailAndSaySo) {
  CheckLog log;
  run_helper_checks(log, "conf", std::nullopt, nullptr);
  EXPECT_FALSE(log.all_passed);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[FAIL] network helper refuses a wrong secret: network helper not included in this build",
                           "[FAIL] network helper connects: network helper not included in this build"}));
}

TEST(HelperChecks, ChildExitCodesThroughThePidfd) {
  auto killed = Child::start({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  // The shell signals itself ($$ is its own pid), so the result is 128 + 15 = 143 and can't be
  // mistaken for the plain exit code 6 below.
  EXPECT_EQ(wait_child_timeout(*killed, 10), 128 + SIGTERM);
  auto exits = Child::start({"/bin/sh", "-c", "exit 6"});
  ASSERT_TRUE(exits);
  EXPECT_EQ(wait_child_timeout(*exits, 10), 6);
  auto stays = Child::start({"/bin/sleep", "30"});
  ASSERT_TRUE(stays);
  EXPECT_EQ(wait_child_timeout(*stays, 1), std::nullopt);
}

TEST(HelperChecks, AgainstAStandInHelperEveryCheckPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  test::TempDir dir("helper");
  const auto report = dir.path / "report.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) ::_exit(119);
    test::private_mounts({});
    ::setenv("TRELVOHQ_HOME", (dir.path / "home").c_str(), 1);
    // Started after the fork and the unshare: threads don't survive a fork, and a socket belongs
    // to the namespace it was opened in.
    auto relay = start_fake_relay();
    if (!relay) ::_exit(118);
    CheckLog log;
    FakeConnector connector;
    // The route snapshot is an argument, so it is taken before the helper phase begins.
    run_helper_checks(log, (*relay)->conf, best_route_snapshot(), &connector);
    { std::ofstream(report) << check_report_text(log, false); }
    ::_exit(log.all_passed ? 0 : 1);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto code = test::wait_child(pid, 120s);
  std::cout << "helper phase against the stand-in: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(code, 0) << text.str();
  std::vector<std::string> names;
  // The measured details after the first colon differ from run to run, so the names alone are
  // compared. Reading with getline moves the position but leaves text.str() whole for the failure
  // messages.
  for (std::string line; std::getline(text, line);) names.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"[PASS] network helper refuses a wrong secret",
                                             "[PASS] network helper connects (pipe ACL, exe check, token)",
                                             "[PASS] session through the helper",
                                             "[PASS] ping through the helper's tunnel",
                                             "[PASS] helper cleans up and exits when the window dies",
                                             "[PASS] no route left behind by the helper",
                                             "[PASS] helper's adapter removed"}))
      << text.str();
  EXPECT_NE(text.str().find("exit code Some(0)"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace trelvo

// The same executable is both the test and its helper, so the worker branch comes before gtest
// sees the arguments.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--worker")
    return trelvo::fake_worker(std::vector<std::string>(argv, argv + argc));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
