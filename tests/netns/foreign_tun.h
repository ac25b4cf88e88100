// A TUN descriptor that an ordinary user got from a network namespace of his own, held by
// a process of this one: what any local user of a desktop can set up, since there
// /dev/net/tun is 0666 and unprivileged user namespaces are allowed. Needs root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace trelvo::test {

class ForeignTun {
 public:
  // The holder runs as `uid` (nobody) in this network namespace, with a mount namespace of
  // its own where /dev/net/tun is a 0666 node of the TUN device.
  explicit ForeignTun(const char* name, uid_t uid = 65534) : name_(name) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // None of this process's own descriptors, among them any TUN device of its own.
      ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
      const char* failed = hold(name, uid, ready[1]);
      [[maybe_unused]] auto n = ::write(ready[1], failed, ::strlen(failed));
      ::_exit(1);
    }
    ::close(ready[1]);
    std::string said;
    char buf[128];
    for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(ready[0]);
    if (pid_ < 0)
      error_ = "no fork";
    else if (said != kHeld)
      error_ = said.empty() ? "the holder ended" : said;
  }
  ~ForeignTun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForeignTun(const ForeignTun&) = delete;
  ForeignTun& operator=(const ForeignTun&) = delete;

  // Empty once the descriptor is held, else what failed.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // Whether the holder still holds it, as its fdinfo tells.
  bool holds() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fdinfo", ec)) {
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("iff:\t" + name_ + "\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  static constexpr const char* kHeld = "held";

  // Returns only on a failure; once it holds the descriptor it says so and waits.
  static const char* hold(const char* name, uid_t uid, int ready) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no private mount namespace";
    ::umask(0);
    if (::mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
        ::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0)
      return "no 0666 /dev/net/tun";
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return "no socket pair";
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return "cannot become the user";
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after setuid, which clears it
    const pid_t maker = ::fork();
    if (maker == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(pair[0]);
      ::close(ready);
      ::_exit(make(name, pair[1]));
    }
    ::close(pair[1]);
    const int fd = receive(pair[0]);
    int status = 0;
    ::waitpid(maker, &status, 0);
    if (fd < 0) {
      switch (WIFEXITED(status) ? WEXITSTATUS(status) : 0) {
        case 2: return "the user may not make a user and network namespace";
        case 3: return "the user cannot open /dev/net/tun";
        case 4: return "the user cannot make the device in his namespace";
        default: return "no descriptor came";
      }
    }
    if (::write(ready, kHeld, ::strlen(kHeld)) < 0) return "";
    ::close(ready);
    for (;;) ::pause();
  }

  // In a user and network namespace of its own: makes the device and sends its descriptor.
  static int make(const char* name, int sock) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 2;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 3;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return 4;
    FdMessage out;
    cmsghdr* c = CMSG_FIRSTHDR(&out.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    ::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(sock, &out.msg, 0) == 1 ? 0 : 5;
  }

  static int receive(int sock) {
    FdMessage in;
    if (::recvmsg(sock, &in.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&in.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    ::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  // One byte carrying one descriptor.
  struct FdMessage {
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{nullptr, 0, &iov, 1, control, sizeof control, 0};
    FdMessage() = default;
    FdMessage(const FdMessage&) = delete;
  };

  std::string name_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace trelvo::test
