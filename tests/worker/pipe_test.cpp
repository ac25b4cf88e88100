// The pipe layer: line framing, and the checks each end makes of the other.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/pipe.h"
#include "worker/worker_support.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// Exercises the pipe layer from the bottom up: line reading and writing over socket pairs, then
// sid and token helpers, then serve_pipe and open_pipe_client over real sockets in a temporary
// folder. Pair owns both ends of a socket pair and sets b to -1 once the writing end is closed, so
// the destructor does not close it twice. The later tests need root, because they fork or spawn
// peers under other user ids. Such a peer must stay alive while its identity is checked, and the
// test then kills and reaps it.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    ::close(a);
    if (b >= 0) ::close(b);
  }
  void send(std::string_view s) { ASSERT_EQ(::write(b, s.data(), s.size()), ssize_t(s.size())); }
  void close_writer() { ::close(std::exchange(b, -1)); }
};

TEST(PipeLines, FramingAndRefusals) {
  Pair p;
  LineReader r(p.a);
  std::string line;
  // One message arrives in two writes, and the second write also carries the next line. The reader
  // has to join the first and keep the rest for the following call; the carriage return and the
  // outer spaces are dropped.
  p.send("{\"Hello\":");
  p.send("{\"token\":\"x\"}}\r\n  next  \n");
  ASSERT_EQ(r.read_line(line), LineReader::Outcome::Line);
  EXPECT_EQ(line, "{\"Hello\":{\"token\":\"x\"}}");
  ASSERT_EQ(r.read_line(line), LineReader::Outcome::Line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(r.read_line(line, 200ms), LineReader::Outcome::Error);  // nothing in time
  p.send("\xff\xfe\n");
  // The reader still works after the timeout above: it takes the new bytes and refuses them for
  // their encoding.
  EXPECT_EQ(r.read_line(line), LineReader::Outcome::Error);
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos);
  p.send("tail without end");
  p.close_writer();
  // Text left without a line end when the peer closes is an error. Only a close with nothing
  // pending counts as End, as the last pair in this test shows.
  EXPECT_EQ(r.read_line(line), LineReader::Outcome::Error);

  // A line passed over, long and split across reads, leaves the next one whole.
  Pair s;
  LineReader skipping(s.a);
  // The write needs its own thread, since 100000 bytes may be more than the socket buffers and the
  // write then blocks until the reader drains it.
  std::thread writer([&] {
    s.send(std::string(100000, 'x'));
    // The byte 0xff makes the skipped line invalid UTF-8. skip_line must pass over it all the
    // same, although read_line would refuse it.
    s.send("\xff\nafter\n");
  });
  EXPECT_EQ(skipping.skip_line(), LineReader::Outcome::Line);
  ASSERT_EQ(skipping.read_line(line), LineReader::Outcome::Line);
  EXPECT_EQ(line, "after");
  writer.join();

  Pair q;
  LineReader done(q.a);
  q.close_writer();
  EXPECT_EQ(done.read_line(line), LineReader::Outcome::End);
}

TEST(PipeLines, AnEndlessLineIsRefusedNotBuffered) {
  Pair p;
  std::thread writer([&] {
    std::string chunk(65536, 'x');
    // No line end is ever sent. The loop runs until the total exceeds the limit by more than one
    // chunk, so the reader must give up on length alone.
    for (std::size_t sent = 0; sent <= kMaxPipeLine + chunk.size(); sent += chunk.size())
      if (::send(p.b, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });
  LineReader r(p.a);
  std::string line;
  EXPECT_EQ(r.read_line(line), LineReader::Outcome::Error);
  EXPECT_NE(r.error().find("longer"), std::string::npos);
  ::shutdown(p.a, SHUT_RDWR);
  // The shutdown has to come before this join: the reader stopped early, so the writer may be
  // blocked in send on a full socket and would otherwise not return.
  writer.join();
}

TEST(PipeLines, WriteToAClosedPeerFailsWithoutSignal) {
  Pair p;
  p.close_writer();
  ::shutdown(p.a, SHUT_RD);
  // The far end is closed before the write, so the very first write already meets a closed peer.
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  ::close(sv[1]);
  EXPECT_FALSE(write_pipe_line(sv[0], "x"));  // EPIPE, and the test process lives on
  ::close(sv[0]);
}

TEST(PipeIdentity, SidsAndTokens) {
  EXPECT_EQ(user_sid(1000), "S-1-22-1-1000");
  EXPECT_EQ(uid_of_sid("S-1-22-1-0"), 0u);
  // Refused are an empty number, a leading zero, a wrong prefix and trailing text. 4294967295 is
  // the uid_t value of -1, which system calls such as chown read as "leave unchanged", so it can't
  // stand for a user.
  for (const char* bad : {"S-1-22-1-", "S-1-22-1-01", "S-1-22-1-4294967295", "S-1-22-2-5", "S-1-5-21-1", "S-1-22-1-1x"})
    EXPECT_FALSE(uid_of_sid(bad)) << bad;
  // Checks the answers only, not the timing: a difference in the last character, and a longer or
  // shorter text with the same beginning, must all compare unequal.
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_constant_time("abc", "ab"));
}

// A folder for sockets; serve_pipe and open_pipe_client take it in place of /run/trelvo.
struct SocketDir {
  std::string path = "/tmp/trelvo-pipe-test-" + std::to_string(::getpid());
  SocketDir() {
    // Process ids get reused, and a socket file left by an earlier run would make bind fail.
    std::filesystem::remove_all(path);
    ::mkdir(path.c_str(), 0755);
  }
  ~SocketDir() { std::filesystem::remove_all(path); }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test itself.
#define NEED_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (sockets handed to another user)"

// A child of this test program (so the same executable) that connects as `uid`.
pid_t connect_child(const std::string& path, uid_t uid, int ready_fd) {
  // The parent gets the child's id at once and must kill and reap it. The child never returns into
  // the test: each of its paths ends in _exit.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Groups and group id go first, since after setuid the process no longer has the right to change
  // them. The user's number serves as group id too.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
  // The child starts before the server has bound its socket, so early attempts fail. 200 tries 50
  // ms apart give it about ten seconds.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char c;
      (void)!::read(ready_fd, &c, 1);  // stay until the test is done with us
      ::_exit(0);
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  ::_exit(1);
}

TEST(PipeServe, AcceptsOnlyTheUserRunningOurExecutable) {
  NEED_ROOT();
  SocketDir dir;
  // Nothing is ever written to this pipe, so a connected child blocks reading it and stays alive
  // for the identity check until it is killed.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  PipeServeOptions o;
  o.dir = dir.path;
  o.user = testing::kOtherUser;
  struct Case {
    const char* what;
    uid_t uid;
    bool python;
    const char* error_part;
  };
  // Each refused case breaks one condition only: root running our executable is still not the
  // window's user, and the right user running Python is still not our program. A null error_part
  // marks the case that must be accepted.
  const Case cases[] = {
      {"our executable, the user", testing::kOtherUser, false, nullptr},
      {"another user", 0, false, "not the window's user"},
      {"another program", testing::kOtherUser, true, "not trelvo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "case" + std::to_string(n++);
    const std::string path = dir.path + "/" + name;
    // The Python client retries like connect_child, then sleeps 30 seconds so that its process can
    // still be looked up after the connect.
    pid_t pid = c.python ? testing::spawn_process({"/usr/bin/python3", "-c",
                                                   "import socket,time,sys\n"
                                                   "for i in range(200):\n"
                                                   "  s=socket.socket(socket.AF_UNIX)\n"
                                                   "  try: s.connect(sys.argv[1]); break\n"
                                                   "  except OSError: time.sleep(0.05)\n"
                                                   "time.sleep(30)\n",
                                                   path},
                                                  c.uid, {}, false)
                                .pid
                         : connect_child(path, c.uid, hold[0]);
    auto served = serve_pipe(name, true, o);
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": the name stays after the accept";
    if (!c.error_part) {
      ASSERT_TRUE(served) << c.what << ": " << served.error().message;
      EXPECT_EQ(served->client_pid, pid);
      // lstat does not follow links, so it would also notice a dangling link left at the path,
      // which exists() reports as missing.
      struct stat st {};
      EXPECT_NE(::lstat(path.c_str(), &st), 0);
    } else {
      ASSERT_FALSE(served) << c.what;
      EXPECT_NE(served.error().message.find(c.error_part), std::string::npos) << served.error().message;
      // The refusal must name the process id, so a log tells which process tried.
      EXPECT_NE(served.error().message.find(std::to_string(pid)), std::string::npos);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(hold[0]);
  ::close(hold[1]);
}

TEST(PipeServe, TheNameIsTakenOnceAndTheSocketIsTheUsersAlone) {
  NEED_ROOT();
  SocketDir dir;
  const std::string path = dir.path + "/taken";
  // Bound but not listening: the file alone occupies the name, and serve_pipe must fail instead of
  // replacing it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  PipeServeOptions o;
  o.dir = dir.path;
  o.user = testing::kOtherUser;
  auto second = serve_pipe("taken", true, o);
  ASSERT_FALSE(second);
  // rfind with start 0 returns 0 only if the message begins with this text.
  EXPECT_EQ(second.error().message.rfind("CreateNamedPipe taken: ", 0), 0u) << second.error().message;
  ::close(fd);

  // While a socket waits for its client it is the user's, 0600.
  static std::string seen;
  o.on_path = [](const std::string& p, bool exists) {
    struct stat st {};
    if (exists && ::lstat(p.c_str(), &st) == 0) seen = fmt::format("{:o} {}", st.st_mode & 0777, st.st_uid);
  };
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // Started before serve_pipe, which needs a client to connect before it can succeed.
  pid_t pid = connect_child(dir.path + "/mode", testing::kOtherUser, hold[0]);
  auto served = serve_pipe("mode", true, o);
  EXPECT_TRUE(served);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(hold[0]);
  ::close(hold[1]);
  // on_path runs right after bind, before chown: the socket is root's 0600 then.
  EXPECT_EQ(seen, "600 0");

  // A folder others may write is refused before anything is made in it.
  ::chmod(dir.path.c_str(), 0777);
  // No client is started for this name, so the refusal comes from the folder's mode and not from a
  // check of the peer.
  auto open = serve_pipe("loose", true, PipeServeOptions{dir.path, testing::kOtherUser});
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("only root"), std::string::npos);
}

TEST(PipeClient, TalksOnlyToRootInARootFolder) {
  NEED_ROOT();
  SocketDir dir;
  // A listener that dropped to another user before listen(): its peer credentials say so.
  const std::string path = dir.path + "/squat-up";
  // The child sends a byte once it listens, so the parent does not try to connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    ::chmod(path.c_str(), 0666);
    // The socket file was created as root, so its owner looks right. Linux reports to a connecting
    // client the credentials held at listen(), so dropping root before that call is what makes the
    // peer show up as the other user.
    if (::setgid(testing::kOtherUser) != 0 || ::setuid(testing::kOtherUser) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Name and end are joined with a dash, so this opens the squat-up file made above.
  auto squat = open_pipe_client("squat", "up", 300ms, true, dir.path);
  ASSERT_FALSE(squat);
  EXPECT_NE(squat.error().message.find("not by root"), std::string::npos) << squat.error().message;
  EXPECT_EQ(squat.error().message.rfind("could not reach the network helper: ", 0), 0u);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // With no socket at all the message starts the same way, so a caller can rely on that beginning
  // for both failures.
  auto none = open_pipe_client("absent", "down", 300ms, false, dir.path);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("could not reach the network helper: ", 0), 0u);

  ::chmod(dir.path.c_str(), 0777);
  // The squat-up file is still there, yet the error is now about the folder, which anyone may
  // write to.
  auto loose = open_pipe_client("squat", "up", 200ms, true, dir.path);
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().message.find("only root"), std::string::npos);
}

}  // namespace
}  // namespace trelvo
