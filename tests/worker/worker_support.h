#pragma once
// Live helper tests: the real trelvo --worker in a mount namespace with its own /run/trelvo,
// and clients that run as another user (uid 65534) inside a real trelvo process.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/private_mounts.h"
#include "netns/process.h"

namespace trelvo::testing {

using namespace std::chrono_literals;
inline constexpr uid_t kOtherUser = 65534;

inline std::string trelvo_exe() {
  const char* e = std::getenv("TRELVO_EXE");
  return e ? e : TRELVO_BINARY_DIR "/trelvo";
}
inline std::string preload_lib() { return TRELVO_BINARY_DIR "/tests/worker/libtrelvo_pipe_client_preload.so"; }

// Runs `check` in a child with private mounts and an empty root-owned /run/trelvo; the
// child's text is the result ("" for success, else what failed).
inline std::string with_private_run(const std::function<std::string()>& check) {
  ::mkdir("/run/trelvo", 0755);  // the mount point; the real helper would create it too
  return test::in_child(
      [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/run/trelvo", "tmpfs", 0, "mode=0755") == 0;
      },
      test::kNoPrivateMounts, check);
}

// A folder the other user owns, for homes.
inline std::string make_user_dir(const std::string& tag) {
  std::string dir = "/tmp/trelvo-worker-" + tag + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chown(dir.c_str(), kOtherUser, kOtherUser);
  ::chmod(dir.c_str(), 0755);
  return dir;
}

inline std::string read_file(const std::string& path) { return test::read_text(path); }

struct Spawned {
  pid_t pid = -1;
  int handoff = -1;  // our end of descriptor 3 of the child, -1 when none
};

// fork, optionally drop to `uid`, set the environment, give descriptor 3 and `stdin_text`,
// exec. Standard output and error go to `log` when given.
inline Spawned spawn_process(const std::vector<std::string>& argv, std::optional<uid_t> uid,
                             const std::vector<std::string>& env, bool handoff, const std::string& stdin_text = "",
                             const std::string& log = "") {
  int sv[2] = {-1, -1}, in[2] = {-1, -1};
  if (handoff) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  if (!stdin_text.empty()) (void)!::pipe2(in, O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (handoff) ::dup2(sv[1], 3);
    if (in[0] >= 0) ::dup2(in[0], 0);
    else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (uid && *uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (handoff) ::close(sv[1]);
  if (in[0] >= 0) {
    ::close(in[0]);
    (void)!::write(in[1], stdin_text.data(), stdin_text.size());
    ::close(in[1]);
  }
  return {pid, handoff ? sv[0] : -1};
}

// The real helper, started as root with the token on its standard input.
inline Spawned start_worker(const std::string& pipe, const std::string& token, const std::string& home,
                            uid_t user = kOtherUser) {
  return spawn_process({trelvo_exe(), "--worker", "--pipe", pipe, "--sid", "S-1-22-1-" + std::to_string(user)},
                       std::nullopt, {"TRELVOHQ_HOME=" + home}, false, token + "\n", home + "/worker.out");
}

// A trelvo process of the other user connects the pipe's ends ("both", "up" or "down") and
// hands the connected descriptors over; it lives until `handoff` is closed.
struct TrelvoClient {
  Spawned process;
  int up = -1, down = -1;
  void close_all() {
    for (int* fd : {&up, &down, &process.handoff})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
};

inline bool receive_fds(int sock, std::vector<int>& fds, std::chrono::milliseconds timeout) {
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
  char byte;
  iovec iov{&byte, 1};
  char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (::recvmsg(sock, &m, MSG_CMSG_CLOEXEC) <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int got[2];
    std::memcpy(got, CMSG_DATA(c), n * sizeof(int));
    fds.assign(got, got + n);
  }
  return !fds.empty();
}

inline TrelvoClient connect_as_trelvo(const std::string& pipe, const std::string& ends = "both",
                                      uid_t uid = kOtherUser) {
  TrelvoClient c;
  c.process = spawn_process({trelvo_exe()}, uid,
                            {"LD_PRELOAD=" + preload_lib(), "TRELVO_TEST_PIPE=" + pipe, "TRELVO_TEST_ENDS=" + ends},
                            true);
  std::vector<int> fds;
  if (!receive_fds(c.process.handoff, fds, 40s)) return c;
  if (ends == "both" && fds.size() == 2) {
    c.up = fds[0];
    c.down = fds[1];
  } else if (ends == "up") {
    c.up = fds[0];
  } else {
    c.down = fds[0];
  }
  return c;
}

inline int wait_code(pid_t pid, std::chrono::milliseconds timeout) {
  int code = test::wait_exit(pid, timeout);
  if (code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string hex_token(char fill = 'a') { return std::string(64, fill); }

}  // namespace trelvo::testing
