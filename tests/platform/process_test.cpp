// Processes, child processes, UDP endpoint owners, elevation and the instance lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/capture_log.h"
#include "core/private_mounts.h"
#include "fast_clock.h"
#include "platform/elevation.h"
#include "platform/info_box.h"
#include "platform/instance_lock.h"
#include "platform/spawn.h"
#include "platform/sys.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A forked child that runs `body` and then waits to be killed; killed and reaped when dropped.
class Forked {
 public:
  // Returns only after `body` has finished in the child, so whatever it opened is there when the
  // test looks. The child keeps its descriptors open because it never exits by itself.
  template <class F>
  explicit Forked(F body) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_ = fork();
    if (pid_ == 0) {
      body();
      // Sent after body() and not before: this byte is what the parent's read waits for.
      char c = 1;
      [[maybe_unused]] auto n = write(p[1], &c, 1);
      // pause returns after a handled signal, and the loop keeps the child from running on into
      // the test's code.
      for (;;) pause();
    }
    // Without this the parent would hold a write end itself, and its read would block forever if
    // the child died early. Now the read returns 0 and the expectation fails.
    close(p[1]);
    char c;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
  }
  // SIGKILL cannot be caught or ignored, and waitpid removes the zombie, which would otherwise
  // stay in process listings.
  ~Forked() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return std::uint32_t(pid_); }

 private:
  pid_t pid_ = -1;
};

// A new directory under /tmp for one test, removed with its contents when the object goes out of
// scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the unique name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/trelvo-platform-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Signal 0 only checks that the process can be signalled. A zombie still counts as alive, so false
// for our own child means that it has ended and been reaped.
bool pid_alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(Processes, NamesComeFromArgvZeroWithBothSeparators) {
  pid_t game = fork();
  if (game == 0) {
    // The file run is /bin/sleep but argv[0] is a Windows path, so cs2.exe can only come from the
    // command line, cut at the backslash.
    char* argv[] = {const_cast<char*>("C:\\Games\\cs2.exe"), const_cast<char*>("30"), nullptr};
    execv("/bin/sleep", argv);
    _exit(1);
  }
  // The text for a missing pid keeps an absent process apart from one listed with an empty name.
  auto name_of = [](const std::vector<ProcessEntry>& procs, pid_t pid) {
    auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.pid == std::uint32_t(pid); });
    return it == procs.end() ? std::string("(absent)") : it->exe_name;
  };
  std::string game_name;
  // Until its exec the child is a copy of this test program and is listed under that name, so the
  // listing is repeated for about five seconds at most.
  for (int i = 0; i < 500 && game_name != "cs2.exe"; ++i) {
    std::this_thread::sleep_for(10ms);
    game_name = name_of(list_processes(), game);
  }
  auto procs = list_processes();
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);
  EXPECT_EQ(game_name, "cs2.exe");
  EXPECT_EQ(name_of(procs, getpid()), "platform_tests");
  // A kernel thread has no command line and no executable: its name is the kernel's.
  std::ifstream comm("/proc/2/comm");
  std::string kthreadd;
  // Pid 2 is the kernel's thread parent only in the host's own pid namespace. In a container it
  // can be an ordinary process, and the check is then left out.
  if (std::getline(comm, kthreadd) && kthreadd == "kthreadd") {
    EXPECT_EQ(name_of(procs, 2), "kthreadd");
  }
}

// The lister that keeps names: a program renaming itself by exec soon after it starts shows
// under its new name, one that ended is gone, and the names match a full listing.
TEST(Processes, ListerKeepsNamesYetSeesEarlyExecAndEnds) {
  // Holds the child before its exec, so that the lister surely sees the old name first and has
  // something to replace.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t game = fork();
  if (game == 0) {
    close(go[1]);
    char c;
    [[maybe_unused]] auto n = read(go[0], &c, 1);  // exec only once the lister has looked
    char* argv[] = {const_cast<char*>("/opt/game/rift.exe"), const_cast<char*>("30"), nullptr};
    execv("/bin/sleep", argv);
    _exit(1);
  }
  close(go[0]);
  auto name_of = [](const std::vector<ProcessEntry>& procs, pid_t pid) {
    auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.pid == std::uint32_t(pid); });
    return it == procs.end() ? std::string("(absent)") : it->exe_name;
  };
  ProcessLister lister;
  EXPECT_EQ(name_of(lister.list(), game), "platform_tests") << "the forked copy, before its exec";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  std::string seen;
  for (int i = 0; i < 200 && seen != "rift.exe"; ++i) {
    std::this_thread::sleep_for(5ms);
    // The full listing tells when the exec has happened, and only then is the lister asked. A name
    // it still kept from before would show here.
    if (name_of(list_processes(), game) == "rift.exe") seen = name_of(lister.list(), game);
  }
  EXPECT_EQ(seen, "rift.exe") << "an exec within the first looks";
  EXPECT_EQ(name_of(lister.list(), getpid()), "platform_tests");
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);
  // After waitpid the pid is gone from the system, so a kept name must not be shown for it.
  EXPECT_EQ(name_of(lister.list(), game), "(absent)");
}

// Processes end while the list is read; their files then fail to read, which must not throw.
TEST(Processes, ListingSurvivesProcessesEndingMidScan) {
  std::atomic<bool> stop{false};
  // Forks and reaps children without pause while the main thread takes 200 listings, so that some
  // processes may end between being found and being read.
  std::thread churn([&] {
    while (!stop) {
      pid_t p = fork();
      // In a child forked from a program with several threads only async-signal-safe calls are
      // allowed, and _exit is one.
      if (p == 0) _exit(0);
      if (p > 0) waitpid(p, nullptr, 0);
    }
  });
  for (int i = 0; i < 200; ++i) EXPECT_NO_THROW(list_processes());
  stop = true;
  churn.join();
}

// A root process serving one user asks whose a pid is at every look: the same pid, once the
// user's and then another's (as when the user's process ended and another took its number),
// is taken and then dropped.
TEST(Processes, OwnedPidsAsksWhoseEachProcessIsAtEveryLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a process to another user";
  int to_child[2], from_child[2];
  // pipe returns 0 or -1, so the combined value is 0 only if both calls succeeded.
  ASSERT_EQ(::pipe(to_child) | ::pipe(from_child), 0);
  const pid_t pid = ::fork();
  // The child moves in step with the parent: it becomes user 65534 and sends "a", waits for a
  // byte, takes root's uid back and sends "b". The parent thus looks at one pid under two owners.
  if (pid == 0) {
    char c;
    // The saved uid stays root's, so the process can take root's back.
    const bool ok = ::setresuid(65534, 65534, 0) == 0 && ::write(from_child[1], "a", 1) == 1 &&
                    ::read(to_child[0], &c, 1) == 1 && ::setresuid(0, 0, 0) == 0 && ::write(from_child[1], "b", 1) == 1;
    (void)::read(to_child[0], &c, 1);
    ::_exit(ok ? 0 : 1);
  }
  char c;
  PidOwner owner{65534, "Trelvo", "test", "the user"};
  const auto self = static_cast<std::uint32_t>(::getpid()), child = static_cast<std::uint32_t>(pid);
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  // Both pids are offered, but this process belongs to root, so only the child's is kept.
  EXPECT_EQ(owned_pids({child, self}, owner), std::set<std::uint32_t>{child});
  EXPECT_TRUE(owner.told);  // this process is root's
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  // The same owner object and the same pid as before: the earlier answer must not be reused.
  EXPECT_TRUE(owned_pids({child}, owner).empty());
  // Lets the child leave its last read. Exit status 0 then proves that each of its uid changes and
  // messages succeeded.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST(UdpEndpoints, CountedPerOwningProcess) {
  Forked three([] {
    // The port stays 0 in the address, so the kernel picks a free one for each socket. The
    // descriptors are left open, since an endpoint exists only as long as its socket.
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    socket(AF_INET6, SOCK_DGRAM, 0);  // not an IPv4 endpoint
    socket(AF_INET, SOCK_STREAM, 0);
  });
  Forked none([] {});
  EXPECT_EQ(count_udp_endpoints({three.pid()}), 3u);
  EXPECT_EQ(count_udp_endpoints({none.pid()}), 0u);

  auto all = list_udp_endpoints();
  auto owned = std::count_if(all.begin(), all.end(), [&](const UdpEndpoint& e) {
    return e.pids == std::vector<std::uint32_t>{three.pid()} && !e.local.v6 && e.local.ipv4() == Ipv4::of(127, 0, 0, 1) && e.local.port != 0;
  });
  EXPECT_EQ(owned, 3);
}

TEST(Spawn, RunsArgumentVectorsWithInputOutputAndTimeouts) {
  // Capture takes standard output and standard error into one text, while CaptureStdout in the
  // next run leaves the error text out.
  auto r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 5s, {"", ChildOutput::Capture});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  r = run_process({"/bin/sh", "-c", "echo out; echo err >&2"}, 5s, {"", ChildOutput::CaptureStdout});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output, "out\n");

  // The input must come back unchanged: it reaches cat through standard input, and no shell
  // expands the $(...). The bare name also shows that the program is looked up in PATH.
  r = run_process({"cat"}, 5s, {"token; $(rm -rf /)", ChildOutput::Capture});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "token; $(rm -rf /)");

  auto start = std::chrono::steady_clock::now();
  r = run_process({"/bin/sleep", "10"}, 200ms);
  // A timeout is a result and not an error. The exit code follows the shell's rule for a killed
  // process, 128 + 9 = 137, and the three-second bound shows that the ten-second sleep was cut
  // short.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A program that cannot be executed is reported by start itself, with the system's error, and
  // not through a child's exit code.
  auto missing = Child::start({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Spawn, ChildInheritsNoDescriptorAndDiesWithItsHandle) {
  int leak = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // The child sees its own descriptors under /proc/self/fd. `test -e` exits with 1 when the path
  // is missing, which is the result wanted.
  auto r = run_process({"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(leak)}, 5s);
  close(leak);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1) << "descriptor " << leak << " reached the child";

  pid_t pid;
  {
    auto c = Child::start({"/bin/sleep", "10"});
    ASSERT_TRUE(c);
    pid = c->pid();
    // False means still running, so the child did not end by itself before the block closes.
    EXPECT_FALSE(c->wait_for(50ms));
  }
  // The sleep had almost ten seconds left, so it was the handle's destruction that ended the child
  // and reaped it.
  EXPECT_FALSE(pid_alive(pid));
}

TEST(Elevation, HelperOutcomes) {
  TempDir dir;
  // Writes an executable shell script to stand in for pkexec. The stream is a temporary and closes
  // at the end of its statement; Linux refuses to execute a file that is still open for writing.
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = dir.path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  struct Case {
    const char* name;
    std::string helper, exe;
    Elevation want;
    long clock_speed = 1;
  };
  using enum Elevation;
  // pkexec's own texts for each way it says no.
  const std::string no_agent = "echo 'Error creating textual authentication agent: Error opening current controlling "
                               "terminal for the process (/dev/tty): No such device or address' >&2; exit 127";
  const std::string not_found = "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127";
  // Exits with 127 just as the two texts about a missing agent do, so the code alone cannot
  // separate Refused from NoAgent: the message has to be read.
  const std::string refused = "echo 'Error executing command as another user: Not authorized' >&2; exit 127";
  // A prompt answered late is still an answer: it is waited for as long as it is open. Half a
  // second on a clock that runs a thousand times as fast outlasts any time limit a person
  // would be given.
  const std::vector<Case> cases = {
      {"dismissed", script("dismiss", "exit 126"), "/bin/true", Refused},
      {"not authorized", script("refuse", refused), "/bin/true", Refused},
      {"no agent, no terminal", script("no-agent", no_agent), "/bin/true", NoAgent},
      {"no agent found", script("not-found", not_found), "/bin/true", NoAgent},
      {"accepted, the program failed", script("own", "exec \"$@\""), "/bin/false", Started},
      {"accepted, still running", script("accept", "exec \"$@\""), "/bin/sleep", Started},
      {"accepted, already ended", script("accept2", "exec \"$@\""), "/bin/true", Started},
      {"accepted after a while", script("late", "sleep 0.5; exec \"$@\""), "/bin/sleep", Started, 1000},
      {"refused after a while", script("late-refuse", "sleep 0.5; exit 126"), "/bin/true", Refused, 1000},
      {"already root: direct start", "", "/bin/true", Started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FastClock clock(c.clock_speed);
    // The "2" is the program's argument: /bin/sleep is still running when the outcome is decided,
    // while true and false ignore it. Accepting helpers use exec "$@" to become the program they
    // were given. An empty helper name starts the program directly.
    EXPECT_EQ(start_elevated_with(c.helper, c.exe, {"2"}, {}), c.want);
  }
}

TEST(Elevation, StandardInputReachesTheElevatedChild) {
  TempDir dir;
  fs::path helper = dir.path / "accept";
  std::ofstream(helper) << "#!/bin/sh\nexec \"$@\"\n";
  fs::permissions(helper, fs::perms::owner_all);
  fs::path out = dir.path / "got";
  ASSERT_EQ(start_elevated_with(helper, "/bin/sh", {"-c", "cat > " + out.string()}, "secret-token"), Elevation::Started);
  std::string got;
  // Started is reported without waiting for the program to finish. The shell creates the file
  // before cat fills it, so the loop waits for text and not for the file, for about two seconds.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream f(out);
    std::getline(f, got);
  }
  EXPECT_EQ(got, "secret-token");
}

// Makes `caps` the whole effective set of this process and leaves the permitted set as it was.
// Returns 0 on success, or -1 if, for one, a listed capability is not permitted.
int capset_effective(const std::vector<int>& caps) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &hdr, data);
  data[0].effective = data[1].effective = 0;
  // Version 3 splits the set into two 32-bit words. CAP_NET_ADMIN is 12 and CAP_NET_RAW 13, so
  // both together put 0x3000 into the first word.
  for (int c : caps) data[c / 32].effective |= 1u << (c % 32);
  return int(syscall(SYS_capset, &hdr, data));
}

TEST(Elevation, IsElevatedByUidOrBothNetworkCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  EXPECT_TRUE(is_elevated());
  struct Case {
    const char* name;
    std::vector<int> caps;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no capabilities", {}, false},
      {"only CAP_NET_ADMIN", {CAP_NET_ADMIN}, false},
      {"only CAP_NET_RAW", {CAP_NET_RAW}, false},
      {"both", {CAP_NET_ADMIN, CAP_NET_RAW}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gives up root for good, so it runs in a child and this process keeps its rights
    // for the next one.
    pid_t pid = fork();
    if (pid == 0) {
      // Leaving uid 0 normally clears the permitted capabilities too. This flag keeps them, and
      // capset_effective can then raise the ones a case asks for.
      prctl(PR_SET_KEEPCAPS, 1);
      // The group goes first, because without uid 0 the process may no longer change it. Codes 2
      // and 3 mark a failed setup and can match neither expected answer, 0 or 1.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      if (capset_effective(c.caps) != 0) _exit(3);
      _exit(is_elevated() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << " status " << st;
    EXPECT_EQ(WEXITSTATUS(st), c.want ? 1 : 0);
  }
}

TEST(InstanceLock, OneHolderAtATimeAndWaitingForTheLast) {
  TempDir dir;
  fs::path file = dir.path / "instance.lock";
  auto first = InstanceLock::try_acquire(file);
  ASSERT_TRUE(first);
  // Refused within the same process too: the lock belongs to the InstanceLock object that took it.
  EXPECT_FALSE(InstanceLock::try_acquire(file));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire_instance_lock(file, 0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 240ms) << "no wait means one attempt, no 250 ms pause";

  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    first->release();
  });
  // Called while the first lock is still held, so it has to keep trying until the release at about
  // 300 ms, well within its five seconds.
  auto second = acquire_instance_lock(file, 5s);
  releaser.join();
  EXPECT_TRUE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  start = std::chrono::steady_clock::now();
  // The parent folders do not exist, so no amount of waiting would help, and the five seconds must
  // not be used up.
  EXPECT_FALSE(acquire_instance_lock(dir.path / "no" / "such" / "instance.lock", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a file that cannot be opened is not waited for";

  setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  EXPECT_EQ(instance_lock_path(), dir.path / "TrelvoHQSingleInstance.lock");
}

// An elevated copy (pkexec, sudo: no XDG_RUNTIME_DIR, root's HOME) takes the user's own
// lock, and a lock file it creates stays usable by the user's later unelevated starts.
TEST(InstanceLock, ARootCopySharesTheUsersLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  ASSERT_EQ(chown(dir.path.c_str(), 4242, 4242), 0);
  const fs::path file = dir.path / "instance.lock";
  // The lock is a temporary and is released at the end of this statement, but the file stays
  // behind, created by root in the user's folder.
  ASSERT_TRUE(InstanceLock::try_acquire(file));
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0) _exit(2);
    // Exit code 1 means the lock was refused and 2 that the change of user failed; only 0 passes.
    _exit(InstanceLock::try_acquire(file) ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the user could not take the lock root left";

  fs::create_directory(dir.path / "home");
  ASSERT_EQ(chown((dir.path / "home").c_str(), 4242, 4242), 0);
  ASSERT_EQ(chmod((dir.path / "home").c_str(), 0700), 0);
  const std::string out = test::in_private_mounts([&] {
    // Empty file systems cover /run and /var/lib within the private mounts, so the folders made
    // and given away below are not the machine's own.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs");
    if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs");
    mkdir("/run/user", 0755);
    mkdir("/run/user/4242", 0700);
    if (chown("/run/user/4242", 4242, 4242) != 0) return std::string("chown failed");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TRELVOHQ_HOME", (dir.path / "home").c_str(), 1);
    // pkexec sets this variable to the uid of the user who called it; here it points the lookup at
    // user 4242.
    setenv("PKEXEC_UID", "4242", 1);
    // The path is asked for twice: first while /run/user/4242 belongs to the user, then after it
    // was given to uid 7. The expected text is the two answers in that order.
    std::string r = instance_lock_path().string() + "\n";
    (void)!chown("/run/user/4242", 7, 7);  // not the user's folder: the home folder it is
    return r + instance_lock_path().string() + "\n";
  });
  if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
  EXPECT_EQ(out, "/run/user/4242/TrelvoHQSingleInstance.lock\n" +
                     (dir.path / "home" / "TrelvoHQSingleInstance.lock").string() + "\n");
}

// A root login's mode has no user to show its closing dialog as, and shows none as root:
// the log says why, beside the text on standard error.
TEST(InfoBox, ARootLoginShowsNoDialogAndTheLogSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (access("/usr/bin/zenity", X_OK) != 0) GTEST_SKIP() << "zenity is not installed";
  const std::string out = test::in_child([] { return true; }, "", [] {
    // With both variables gone, neither pkexec nor sudo names a user to show the dialog as.
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
    // A display is named, so the reason logged cannot be that DISPLAY was unset.
    setenv("DISPLAY", ":63", 1);
    // This result is dropped; the lines joined below come from the take after show_info_box.
    test::capture_log().take();
    show_info_box("End-to-end test PASSED");
    std::string lines;
    for (const auto& line : test::capture_log().take()) lines += line + "\n";
    return lines;
  });
  EXPECT_NE(out.find("Trelvo: no dialog: no user elevated this copy"), std::string::npos) << out;
}

}  // namespace
}  // namespace trelvo
