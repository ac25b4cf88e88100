#pragma once
// Runs a check in a forked child with a mount namespace of its own, so it can lay a fake
// file or folder over a system path (/etc, /run) without the host seeing it.
// The child reports through its output text; needs root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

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

// In a private mount namespace: /etc becomes a private overlay holding these files
// ({"passwd", path}, {"group", path}), which no rename of the host's files reaches.
inline bool private_etc(const std::map<std::string, std::string>& files) {
  std::vector<std::string> argv{TRELVO_SOURCE_DIR "/tests/core/private-etc.sh"};
  for (const auto& [name, path] : files) argv.push_back(name + "=" + path);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace trelvo::test
