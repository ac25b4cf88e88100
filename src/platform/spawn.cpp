/*
 * Starts child processes with posix_spawn, feeds and captures their standard streams, and sees to
 * it that each is reaped. Child::start prepares the descriptors, spawns, sends the input text and
 * hands the pid, a pidfd and the output pipe to a Child. That object owns them: its status stays
 * empty until the child is reaped, and destroying it before then kills the child unless detach was
 * called. run_process puts the steps together, reading output until it ends or the deadline passes
 * and then collecting the exit code.
 */
#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <thread>
#include <utility>

#include "core/thread.h"
#include "platform/sockaddr.h"

extern char** environ;

namespace trelvo {

namespace {

// A signal gives 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Failure spawn_error(const std::string& what, int err) {
  return fail(fmt::format("starting {}: {}", what, errno_text(err)), err);
}

// Descriptors the parent keeps after a start; closed on every way out.
struct Fds {
  // -1 means not open. A descriptor closed early or passed on is swapped for -1, so the destructor
  // does not close its number again.
  int in_parent = -1, in_child = -1, out_parent = -1, out_child = -1;
  ~Fds() {
    for (int fd : {in_parent, in_child, out_parent, out_child})
      if (fd >= 0) ::close(fd);
  }
};

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(std::size_t(n));
  }
  return true;
}

// Ignored signals and the signal mask would outlive the exec, so the child gets default actions
// and an empty mask whatever this process has set.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("finding the own executable: {}", ec.message()), ec.value());
  return p;
}

Result<Child> Child::start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return fail("starting a process: no program given", EINVAL);
  Fds fds;
  SpawnSetup s;
  if (!opts.stdin_text.empty()) {
    // A socket pair, not a pipe, because MSG_NOSIGNAL works only on sockets: a child that has gone
    // gives an error in send_all, not a SIGPIPE here.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return spawn_error(argv[0], errno);
    fds.in_parent = sv[0];
    fds.in_child = sv[1];
    posix_spawn_file_actions_adddup2(&s.fa, fds.in_child, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.output == ChildOutput::Discard) {
    posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
  } else if (opts.output == ChildOutput::Capture || opts.output == ChildOutput::CaptureStdout) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return spawn_error(argv[0], errno);
    fds.out_parent = p[0];
    fds.out_child = p[1];
    posix_spawn_file_actions_adddup2(&s.fa, fds.out_child, 1);
    if (opts.output == ChildOutput::Capture)
      posix_spawn_file_actions_adddup2(&s.fa, fds.out_child, 2);
    else
      posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in the order they were added, so this comes last: earlier, it would close the
  // descriptors that the dup2 actions copy from.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  bool search = argv[0].find('/') == std::string::npos;
  int err = search ? posix_spawnp(&pid, args[0], &s.fa, &s.attr, args.data(), environ)
                   : posix_spawn(&pid, args[0], &s.fa, &s.attr, args.data(), environ);
  if (err != 0) return spawn_error(argv[0], err);

  Child c;
  c.pid_ = pid;
  c.pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
  // Our copy of the child's end is closed first; while it was open, sending to an ended child
  // would not fail and could block on a full buffer.
  if (fds.in_parent >= 0) {
    ::close(std::exchange(fds.in_child, -1));
    send_all(fds.in_parent, opts.stdin_text);  // a child that ends early simply misses it
    ::shutdown(fds.in_parent, SHUT_WR);
  }
  // fds closes out_child on return; a write end left open here would keep the reader from ever
  // seeing the end of output.
  c.out_fd_ = std::exchange(fds.out_parent, -1);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the child so it does not stay a zombie, and comes before the closing because wait_for
    // polls pidfd_.
    wait();
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  pid_ = -1;
  status_.reset();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  // Once reaped, the pid may belong to another process, so the stored status answers and waitpid
  // is not called again.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) return status_ = exit_code_of(st);
    if (r < 0 && errno != EINTR) return status_ = -1;  // reaped elsewhere
    // Rounded up, so 0.4 ms left polls for 1 ms instead of ending early; a timeout of 0 still gets
    // the one waitpid above.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Waits in slices of an hour, 3,600,000 ms, which fits the int that poll takes. Gives -1 when
// there is no child.
int Child::wait() {
  while (!status_ && pid_ > 0) wait_for(std::chrono::hours(1));
  return status_.value_or(-1);
}

void Child::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void Child::detach() {
  if (pid_ > 0 && !status_) {
    pid_t pid = pid_;
    start_named_thread("child-reaper", [pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    // Makes reset below close the descriptors without killing the child, which the thread now
    // reaps.
    status_ = -1;
  }
  reset();
}

Result<RunResult> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              const SpawnOptions& opts) {
  auto child = Child::start(argv, opts);
  if (!child) return fail(child.error());
  RunResult out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = child->output_fd();
  while (fd >= 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.output.append(buf, std::size_t(n));
    else if (n == 0 || errno != EINTR) fd = -1;
  }
  // wait_for looks once even with 0 ms left, so a child that has ended while a process it started
  // still holds the pipe counts as finished, not timed out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto code = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!code) {
    child->kill();
    out.timed_out = true;
    // The kill does not reap; this does. Output read so far is kept.
    code = child->wait();
  }
  out.exit_code = *code;
  return out;
}

}  // namespace trelvo
