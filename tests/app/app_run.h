#pragma once
// Runs the real trelvo (or a small test program) as a child with a home folder and a
// runtime folder of its own, optionally as an unprivileged user or in a network namespace
// of its own, and reports how it ended.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string trelvo_exe() {
  const char* exe = std::getenv("TRELVO_EXE");
  return exe ? exe : "";
}

constexpr uid_t kNobody = 65534;

struct Ended {
  int code = -1;    // exit code, -1 when killed or not ended
  int signal = 0;   // the signal that ended it
  std::string output;  // standard output and error together
};

struct RunOptions {
  bool as_nobody = false;       // unelevated, even when the test runs as root
  bool own_network = false;     // in a network namespace of its own (needs root)
  std::string argv0;            // the program path the program sees; empty: the real one
  std::vector<std::string> env;  // NAME=VALUE on top of the home folder's variables
  std::chrono::milliseconds timeout{60'000};
};

// A temporary home: HOME, XDG_DATA_HOME (so the program's home folder is data/TrelvoHQ)
// and XDG_RUNTIME_DIR (where the instance lock lives).
class AppHome {
 public:
  AppHome() {
    std::string t = (fs::temp_directory_path() / "trelvo-app-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    root_ = t;
    for (const char* d : {"home", "data", "runtime"}) fs::create_directories(root_ / d);
    ::chmod(root_.c_str(), 0755);
  }
  ~AppHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path runtime() const { return root_ / "runtime"; }
  fs::path trelvo_home() const { return root_ / "data" / "TrelvoHQ"; }
  fs::path file(const std::string& name) const { return trelvo_home() / name; }
  std::string log() const { return slurp(file("trelvo.log")); }

  // Hands every folder to the unprivileged user, for runs with as_nobody.
  void give_to_nobody() const {
    for (const auto& e : fs::recursive_directory_iterator(root_)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
    (void)::lchown(root_.c_str(), kNobody, kNobody);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env = {"HOME=" + home().string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "XDG_RUNTIME_DIR=" + runtime().string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "LANG=C.UTF-8"};
    return env;
  }

  // Starts the program with standard output and error going to `output`.
  pid_t start(std::vector<std::string> argv, const RunOptions& opts, const fs::path& output) const {
    std::vector<std::string> env = this->env();
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::chdir(root_.c_str());
    // A network of its own, and a /run/trelvo of its own, so a network helper or traffic
    // trace it starts never meets one of a test running beside it.
    if (opts.own_network) {
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(124);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
      ::mkdir("/run/trelvo", 0755);
      if (::mount("tmpfs", "/run/trelvo", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
    }
    if (opts.as_nobody && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
    }
    const std::string path = argv[0];
    if (!opts.argv0.empty()) argv[0] = opts.argv0;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }

  static Ended wait(pid_t pid, const fs::path& output, std::chrono::milliseconds timeout) {
    Ended e;
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      e.output = slurp(output) + "\n[killed at the time-out]";
      return e;
    }
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.output = slurp(output);
    return e;
  }

  Ended run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const {
    const fs::path out = root_ / ("out-" + std::to_string(++runs_) + ".txt");
    return wait(start(argv, opts, out), out, opts.timeout);
  }

  // trelvo itself with these arguments after the program path.
  Ended trelvo(const std::vector<std::string>& args, const RunOptions& opts = {}) const {
    std::vector<std::string> argv = {trelvo_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
  }

 private:
  fs::path root_;
  mutable int runs_ = 0;
};

}  // namespace trelvo::test
