#pragma once
// Runs a mode's entry point in a child process with its own home folder, its own /run/trelvo
// (so parallel tests never share a trace session) and, when given, its own /etc/hosts.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::test {

struct ModeChildOptions {
  std::filesystem::path home;
  std::string hosts_file;                 // bind-mounted over /etc/hosts when not empty
  std::vector<std::pair<std::string, std::string>> env;
};

inline void private_mounts(const ModeChildOptions& o) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(120);
  ::mkdir("/run/trelvo", 0755);
  if (::mount("tmpfs", "/run/trelvo", "tmpfs", 0, "mode=0755") != 0) ::_exit(121);
  if (!o.hosts_file.empty() && ::mount(o.hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
}

inline pid_t start_mode_child(const ModeChildOptions& o, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  private_mounts(o);
  ::setenv("TRELVOHQ_HOME", o.home.c_str(), 1);
  for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
  ::_exit(body());
}

// The exit code (128 + signal), or none when it has not ended by the deadline (then killed).
inline std::optional<int> wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const char* what) {
    std::string tmpl = std::string("/tmp/trelvo-") + what + "-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace trelvo::test
