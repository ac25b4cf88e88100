// The real trelvo --worker: exit codes, the clients it refuses, its command loop.
// Every case runs in a mount namespace with its own /run/trelvo.
#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "worker/messages.h"
#include "worker/worker_support.h"

namespace trelvo::testing {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs in the TEST body itself,
// ahead of with_private_run. Inside the lambda it would run in the child and not skip the test.
#define NEED_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (private mounts, a helper running as root)"

// Collects the first failed expectation of a case run in a child process.
struct Checks {
  // Empty means success. Every case returns this text as the child's result, and the EXPECT_EQ in
  // the parent turns anything else into a test failure, since a gtest failure recorded in the
  // child would not reach the parent.
  std::string first;
  // A failed check does not stop the case: the later steps still run, so the helper is still
  // waited for and the home removed. Only the first text is kept, because later failures are often
  // just its consequences. `what` must not be empty, or the failure would count as success.
  void expect(bool ok, const std::string& what) {
    if (!ok && first.empty()) first = what;
  }
};

std::string pipe_name(const std::string& tag) { return "TrelvoHQ-" + std::to_string(::getpid()) + "-" + tag; }

// A time-out or a closed pipe gives "", the same as an empty line, so the caller has to check that
// the text parses.
std::string first_status_line(int down, std::chrono::milliseconds timeout = 20s) {
  LineReader r(down);
  std::string line;
  return r.read_line(line, timeout) == LineReader::Outcome::Line ? line : "";
}

std::string hello(const std::string& token) { return to_worker_line(ToWorker::Hello{token}); }

TEST(WorkerProcess, ArgumentsAndElevation) {
  NEED_ROOT();
  std::string err = with_private_run([] {
    Checks c;
    const std::string home = make_user_dir("args");
    const std::string token = hex_token();
    // A token on the command line is refused: every local user can read it there.
    auto w = spawn_process({trelvo_exe(), "--worker", "--pipe", "p1", "--sid", "S-1-22-1-65534", "--token", token},
                           std::nullopt, {"TRELVOHQ_HOME=" + home}, false, token + "\n");
    // The right token is also on standard input, so the exit code cannot come from a missing
    // token.
    c.expect(wait_code(w.pid, 30s) == 2, "--token on the command line is not exit 2");
    auto short_token = start_worker("p2", std::string(31, 'a'), home);
    c.expect(wait_code(short_token.pid, 30s) == 2, "a 31-byte token is not exit 2");
    // Right arguments, no administrator rights: 3, and no pipe is made.
    auto user = spawn_process({trelvo_exe(), "--worker", "--pipe", "p3", "--sid", "S-1-22-1-65534"}, kOtherUser,
                              {"TRELVOHQ_HOME=" + home}, false, token + "\n");
    // spawn_process itself exits 120 when it cannot drop the user and 127 when exec fails, so 3
    // can only come from the helper.
    c.expect(wait_code(user.pid, 30s) == 3, "an unelevated helper is not exit 3");
    c.expect(std::filesystem::is_empty("/run/trelvo"), "an unelevated helper left something in /run/trelvo");
    const std::string log = read_file(home + "/trelvo.log");
    c.expect(contains(log, "worker: bad arguments") && contains(log, "worker: not elevated"), "log lines missing");
    // The first run had the token among its arguments, so a log line that echoed them would show
    // up here.
    c.expect(!contains(log, token), "the token reached the log");
    // The home is in /tmp, outside the private tmpfs, so it does not vanish with the child's
    // mounts.
    std::filesystem::remove_all(home);
    return c.first;
  });
  EXPECT_EQ(err, "");
}

TEST(WorkerProcess, TokenIsCheckedOnTheFirstLine) {
  NEED_ROOT();
  const std::string token = hex_token('7');
  // Against a token of 64 sevens, the first line carries 65 characters that begin with the whole
  // token, the second 63 that are a prefix of it, the third the right length with other content. A
  // comparison that stops at the shorter length would accept the first two.
  const std::pair<std::string, const char*> lines[] = {
      {hello(token + "0"), "one character more"},
      {hello(token.substr(1)), "one character less"},
      {hello(hex_token('8')), "another token"},
      {"", "an empty line"},
      {R"({"Engine":"Quit"})", "another message"},
  };
  // Each line needs a helper of its own, because the first bad line ends it.
  for (const auto& [line, what] : lines) {
    std::string err = with_private_run([&, line = line] {
      Checks c;
      const std::string home = make_user_dir("token");
      const std::string pipe = pipe_name("tok");
      auto w = start_worker(pipe, token, home);
      auto client = connect_as_trelvo(pipe);
      c.expect(client.up >= 0 && client.down >= 0, "the client did not get both pipes");
      (void)write_pipe_line(client.up, line);
      // The client is the right program and the right user, so the line is all that can be
      // refused. A refused process would give 5 instead.
      c.expect(wait_code(w.pid, 30s) == 6, "not exit 6");
      c.expect(contains(read_file(home + "/trelvo.log"), "worker: authentication failed"), "no log line");
      client.close_all();
      std::filesystem::remove_all(home);
      return c.first;
    });
    // `what` tells which of the five lines failed; the child's text alone is the same for all.
    EXPECT_EQ(err, "") << what;
  }
}

TEST(WorkerProcess, RefusesOtherProgramsUsersAndASecondProcess) {
  NEED_ROOT();
  std::string err = with_private_run([] {
    Checks c;
    const std::string home = make_user_dir("refuse");
    const std::string token = hex_token();
    // Another program of the right user.
    std::string pipe = pipe_name("py");
    auto w = start_worker(pipe, token, home);
    // The script retries for about 30 s (300 tries, 0.1 s apart) because the socket may not exist
    // yet. It sends the correct token, so only the program is wrong, and then stays alive while
    // the helper examines it.
    auto py = spawn_process({"/usr/bin/python3", "-c",
                             "import socket,time,sys\n"
                             "for i in range(300):\n"
                             "  s=socket.socket(socket.AF_UNIX)\n"
                             "  try: s.connect('/run/trelvo/'+sys.argv[1]+'-up'); break\n"
                             "  except OSError: time.sleep(0.1)\n"
                             "s.sendall(b'{\"Hello\":{\"token\":\"'+sys.argv[2].encode()+b'\"}}\\n')\n"
                             "time.sleep(30)\n",
                             pipe, token},
                            kOtherUser, {}, false);
    c.expect(wait_code(w.pid, 40s) == 5, "a python3 client is not exit 5");
    ::kill(py.pid, SIGKILL);
    ::waitpid(py.pid, nullptr, 0);
    c.expect(contains(read_file(home + "/trelvo.log"), "): not trelvo"), "no refusal naming the program");
    // Our executable, but root instead of the window's user.
    pipe = pipe_name("root");
    w = start_worker(pipe, token, home);
    // With uid 0 spawn_process skips the user change, so this client differs from an accepted one
    // only in its user.
    auto root_client = connect_as_trelvo(pipe, "up", 0);
    c.expect(wait_code(w.pid, 40s) == 5, "a client of another user is not exit 5");
    root_client.close_all();
    // The up pipe from one process, the down pipe from another.
    pipe = pipe_name("two");
    w = start_worker(pipe, token, home);
    // `first` stays open while `second` connects. Both are trelvo under the right user, which
    // leaves the differing process as the only ground for refusal.
    auto first = connect_as_trelvo(pipe, "up");
    auto second = connect_as_trelvo(pipe, "down");
    c.expect(wait_code(w.pid, 40s) == 5, "a second process on the down pipe is not exit 5");
    c.expect(contains(read_file(home + "/trelvo.log"), "the other pipe belongs to process"), "no refusal text");
    first.close_all();
    second.close_all();
    c.expect(std::filesystem::is_empty("/run/trelvo"), "a refused client left a socket behind");
    std::filesystem::remove_all(home);
    return c.first;
  });
  EXPECT_EQ(err, "");
}

TEST(WorkerProcess, CommandLoopAndQuit) {
  NEED_ROOT();
  std::string err = with_private_run([] {
    Checks c;
    const std::string home = make_user_dir("loop");
    const std::string token = hex_token('c');
    const std::string pipe = pipe_name("loop");
    auto w = start_worker(pipe, token, home);
    // Without this wait the twin could take the name first, and the wrong helper would exit with
    // 5.
    c.expect(test::wait_until([&] { return std::filesystem::exists("/run/trelvo/" + pipe + "-up"); }, 20s),
             "the helper made no up pipe");
    // The same name again: the second helper fails at once, the first goes on.
    auto twin = start_worker(pipe, token, home);
    c.expect(wait_code(twin.pid, 30s) == 5, "a second helper on the same name is not exit 5");
    auto client = connect_as_trelvo(pipe);
    c.expect(client.up >= 0 && client.down >= 0, "the client did not get both pipes");
    c.expect(bool(write_pipe_line(client.up, hello(token))), "Hello not written");
    auto first = deserialize_from_worker(first_status_line(client.down));
    c.expect(first && first->state.message == "Ready" && first->state.status == EngineStatus::off(),
             "the first status line is not the starting state");
    // In turn: text that is not JSON, a list with a duplicate pid, a stop with no discovery
    // started, and a second Hello with a wrong token. None of them may end the helper; the exit
    // code 0 after Quit shows it was still serving.
    for (const char* line : {"hello", R"({"SetPids":[5,5,7]})", R"("StopDiscovery")", R"({"Hello":{"token":"x"}})"})
      c.expect(bool(write_pipe_line(client.up, line)), "a line was not written");
    c.expect(bool(write_pipe_line(client.up, R"({"Engine":"Quit"})")), "Quit not written");
    // The client's descriptors are still open here, so the exit comes from Quit and not from a
    // disconnect.
    c.expect(wait_code(w.pid, 30s) == 0, "Quit is not exit 0");
    const std::string log = read_file(home + "/trelvo.log");
    c.expect(contains(log, "worker: client authenticated"), "no authentication line");
    c.expect(contains(log, "worker: bad message: "), "no bad-message warning");
    c.expect(!contains(log, "window disconnected"), "Quit logged a disconnect");
    c.expect(contains(log, "worker: exiting"), "no exit line");
    // Both helpers were given the same home, so the twin's error is found in the log read above.
    c.expect(contains(log, "CreateNamedPipe " + pipe + "-up: "), "the twin's failure is not logged");
    client.close_all();
    std::filesystem::remove_all(home);
    return c.first;
  });
  EXPECT_EQ(err, "");
}

TEST(WorkerProcess, WatchdogEndsAHelperNobodyConnects) {
  NEED_ROOT();
  std::string err = with_private_run([] {
    Checks c;
    const std::string home = make_user_dir("watchdog");
    auto w = start_worker(pipe_name("dog"), hex_token(), home);
    // Twice the expected minute leaves room for a slow machine. If the helper is still running
    // then, wait_code kills it and returns -1, so the case fails without leaving a process behind.
    c.expect(wait_code(w.pid, 120s) == 4, "no exit 4 after the watchdog's minute");
    c.expect(std::filesystem::is_empty("/run/trelvo"), "the watchdog left a socket behind");
    c.expect(contains(read_file(home + "/trelvo.log"), "worker: no client connected; exiting"), "no log line");
    std::filesystem::remove_all(home);
    return c.first;
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace trelvo::testing
