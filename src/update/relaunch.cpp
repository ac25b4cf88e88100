// Relaunching after an update. A detached helper process waits until this process has let
// go of the single-instance lock (or has ended), then starts the new build with
// "--wait-instance" and watches it come up; a build that cannot start, or ends before it holds
// the lock whatever its exit status, is replaced by the previous one, which is started
// instead. Waiting on the lock instead of a clock covers a quit of any length.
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

#include "core/files.h"
#include "core/home.h"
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
// A new build that has neither ended nor failed to start by then is taken as up; one that
// ends before, without having held the lock, never showed a window.
constexpr long kSettleSeconds = 5;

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

// The reason the new build did not come up, put together without the allocator.
struct Reason {
  char text[128] = {};
  std::size_t len = 0;
  void add(const char* s) {
    while (*s && len + 1 < sizeof text) text[len++] = *s++;
  }
  void add(long v) {
    char digits[24];
    int n = 0;
    if (v < 0) add("-"), v = -v;
    do digits[n++] = char('0' + v % 10), v /= 10;
    while (v && n < 24);
    while (n) {
      const char c[2] = {digits[--n], 0};
      add(c);
    }
  }
};

void pause_briefly() {
  timespec t{0, 50'000'000};
  ::nanosleep(&t, nullptr);
}

enum class Start { Up, Failed, Unwatched };

// Starts the new build as a child and watches it: up once it holds the lock or has run for a
// few seconds; failed (with `why`) when it cannot start or ends before, whatever its status.
Start start_new_build(char* const argv[], const char* lock_file, Reason& why) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Start::Unwatched;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]), ::close(report[1]);
    return Start::Unwatched;
  }
  if (child == 0) {
    ::close(report[0]);
    ::execve(argv[0], argv, environ);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof err)) {
    ::waitpid(child, nullptr, 0);
    why.add("the new version could not be started (system error "), why.add(long(err)), why.add(")");
    return Start::Failed;
  }
  for (const long until = monotonic_seconds() + kSettleSeconds; monotonic_seconds() < until; pause_briefly()) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status))
        why.add("the new version exited at once with status "), why.add(long(WEXITSTATUS(status)));
      else
        why.add("the new version ended at once on signal "), why.add(long(WTERMSIG(status)));
      return Start::Failed;
    }
    if (!lock_is_free(lock_file)) return Start::Up;
  }
  return Start::Up;
}

void write_note(const char* path, const Reason& why) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, why.text, why.len);
  ::close(fd);
}

// Everything the helper needs, made before it is forked.
struct Plan {
  std::string exe, old, note, lock, flag = "--wait-instance";
};

// Runs in the forked helper, so only system calls: the parent may have had other threads.
[[noreturn]] void wait_then_start(Plan& plan, int old_pidfd) {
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
  while (!old_ended && !lock_is_free(plan.lock.c_str()) && monotonic_seconds() < give_up) {
    pollfd p{old_pidfd, POLLIN, 0};
    old_ended = ::poll(&p, 1, 250) > 0 && (p.revents & POLLIN);
  }
  if (old_pidfd >= 0) ::close(old_pidfd);
  char* argv[] = {plan.exe.data(), plan.flag.data(), nullptr};
  Reason why;
  const Start started = start_new_build(argv, plan.lock.c_str(), why);
  if (started == Start::Up) ::_exit(0);
  if (started == Start::Failed) {
    // The previous build goes back under the program's name and starts with the reason noted.
    if (::rename(plan.old.c_str(), plan.exe.c_str()) != 0) argv[0] = plan.old.data();
    write_note(plan.note.c_str(), why);
  }
  ::execve(argv[0], argv, environ);
  ::_exit(127);
}

}  // namespace

Status relaunch_when_released(const std::filesystem::path& exe, const std::filesystem::path& lock_file,
                              const std::filesystem::path& failure_note) {
  Plan plan{exe.string(), (exe.parent_path() / kSetAsideName).string(), failure_note.string(), lock_file.string()};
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
    if (helper == 0) wait_then_start(plan, old_pidfd);
    ::_exit(helper < 0 ? 1 : 0);
  }
  if (old_pidfd >= 0) ::close(old_pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("starting the new version: no helper process");
  return {};
}

std::filesystem::path update_failure_note() { return home_dir() / "update-failed.txt"; }

std::optional<std::string> take_update_failure_at(const std::filesystem::path& note) {
  auto file = read_document_text(note, 1024);
  if (file.state == DocumentText::State::Missing) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(note, ec);
  std::string why = file.text;
  for (char& c : why)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  log_error(kTarget, "the update was undone and the previous version put back: {}", why);
  return std::string("The new version did not start, so Trelvo went back to the previous one.");
}

std::optional<std::string> take_update_failure() { return take_update_failure_at(update_failure_note()); }

void relaunch_after_update() {
  auto exe = running_executable();
  if (!exe) {
    log_warn(kTarget, "restarting after the update: {}", exe.error().message);
    return;
  }
  auto started = relaunch_when_released(*exe, instance_lock_path(), update_failure_note());
  if (!started) log_warn(kTarget, "restarting after the update: {}", started.error().message);
}

}  // namespace trelvo
