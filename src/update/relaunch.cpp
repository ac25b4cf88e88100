// Relaunching after an update. A detached helper process waits until this process has let
// go of the single-instance lock (or has ended), then becomes the new build with
// "--wait-instance". Waiting on the lock instead of a clock covers a quit of any length.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "core/log.h"
#include "platform/instance_lock.h"
#include "platform/sockaddr.h"
#include "update/update.h"
#include "update/verified.h"

extern char** environ;

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::update";
// A window that has not let go after this long is not waited for any more; the new copy
// then does its own wait.
constexpr long kLongestWaitSeconds = 600;

long monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

void close_from(int first, int keep) {
  if (keep >= first) {
    if (keep > first) ::syscall(SYS_close_range, first, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, UINT_MAX, 0);
  } else {
    ::syscall(SYS_close_range, first, UINT_MAX, 0);
  }
}

bool lock_is_free(const char* lock_file) {
  int fd = ::open(lock_file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // nobody can hold a lock on a file that is not there
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Runs in the forked helper, so only system calls: the parent may have had other threads.
[[noreturn]] void wait_then_exec(char* const argv[], const char* lock_file, int old_pidfd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  // The window's descriptors go first: one of them holds the lock being waited for.
  close_from(3, old_pidfd);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 0);
  const long give_up = monotonic_seconds() + kLongestWaitSeconds;
  bool old_ended = false;
  while (!old_ended && !lock_is_free(lock_file) && monotonic_seconds() < give_up) {
    pollfd p{old_pidfd, POLLIN, 0};
    old_ended = ::poll(&p, 1, 250) > 0 && (p.revents & POLLIN);
  }
  if (old_pidfd >= 0) ::close(old_pidfd);
  ::execve(argv[0], argv, environ);
  ::_exit(127);
}

}  // namespace

Status relaunch_when_released(const std::filesystem::path& exe, const std::filesystem::path& lock_file) {
  std::string exe_text = exe.string(), lock_text = lock_file.string(), flag = "--wait-instance";
  char* const argv[] = {exe_text.data(), flag.data(), nullptr};
  int old_pidfd = int(::syscall(SYS_pidfd_open, ::getpid(), 0));  // -1: the lock alone is watched
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    if (old_pidfd >= 0) ::close(old_pidfd);
    return fail("starting the new version: " + errno_text(err), err);
  }
  if (pid == 0) {
    // A grandchild, so that nobody has to reap it and it outlives this process.
    pid_t helper = ::fork();
    if (helper == 0) wait_then_exec(argv, lock_text.c_str(), old_pidfd);
    ::_exit(helper < 0 ? 1 : 0);
  }
  if (old_pidfd >= 0) ::close(old_pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("starting the new version: no helper process");
  return {};
}

void relaunch_after_update() {
  auto exe = running_executable();
  if (!exe) {
    log_warn(kTarget, "restarting after the update: {}", exe.error().message);
    return;
  }
  auto started = relaunch_when_released(*exe, instance_lock_path());
  if (!started) log_warn(kTarget, "restarting after the update: {}", started.error().message);
}

}  // namespace trelvo
