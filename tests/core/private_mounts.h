#pragma once
// Runs a check in a forked child with a mount namespace of its own, so it can lay a fake
// file or folder over a system path (/etc/passwd, /run) without the host seeing it.
// The child reports through its output text; needs root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace trelvo::test {

inline constexpr const char* kNoPrivateMounts = "no private mount namespace";

// Runs `check` in a forked child that first calls `enter`; an `enter` that fails gives
// `refused` instead. The child's text is the result.
inline std::string in_child(const std::function<bool()>& enter, const char* refused,
                            const std::function<std::string()>& check) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = enter() ? check() : refused;
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

inline std::string in_private_mounts(const std::function<std::string()>& check) {
  return in_child([] { return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; },
                  kNoPrivateMounts, check);
}

}  // namespace trelvo::test
