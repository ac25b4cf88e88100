// Processes from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/proc.h"
#include "platform/sockaddr.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

// A process can exit while we read its files: a failed read gives what was read so far.
// Reading stops once `until` is seen: the window lists every process every 2 s, and each
// system call there counts.
std::string read_small_file(const std::string& path, std::optional<char> until = std::nullopt) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (until && std::string_view(buf, static_cast<std::size_t>(n)).find(*until) != std::string_view::npos) break;
  }
  ::close(fd);
  return out;
}

// The last component, with both separators, since Wine keeps the Windows path in argv[0].
std::string last_component(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The name and kernel-thread flag from /proc/PID/stat: "pid (comm) state ppid ... flags".
struct StatName {
  std::string comm;
  bool kernel_thread = false;
};
StatName stat_name(const std::string& dir) {
  constexpr unsigned long kPfKthread = 0x00200000;
  const std::string stat = read_small_file(dir + "/stat", '\n');
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  StatName out{stat.substr(open + 1, close - open - 1)};
  const char* p = stat.c_str() + close + 1;
  for (int field = 0; field < 6 && *p != '\0'; ++field) {  // state, ppid, pgrp, session, tty, tpgid
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  const unsigned long flags = std::strtoul(p, &end, 10);
  out.kernel_thread = end != p && (flags & kPfKthread) != 0;
  return out;
}

std::string exe_name_of(std::uint32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string name = last_component(proc_argv0(pid));
  if (name.empty()) {
    // No command line: a kernel thread, named in stat, or a process that cleared it.
    StatName st = stat_name(dir);
    if (!st.kernel_thread) {
      char target[4096];
      const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
      if (n > 0 && std::size_t(n) < sizeof target) {
        std::string_view t(target, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (t.ends_with(kDeleted)) t.remove_suffix(kDeleted.size());
        name = last_component(t);
      }
    }
    if (name.empty()) name = std::move(st.comm);
  }
  if (name.size() > 260) name.resize(260);
  return utf8_lossy(name);
}

}  // namespace

std::string proc_argv0(std::uint32_t pid) {
  std::string cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline", '\0');
  return cmdline.substr(0, cmdline.find('\0'));
}

std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0 && pid <= 0xffffffffUL) pids.push_back(std::uint32_t(pid));
  }
  closedir(d);
  return pids;
}

bool runs_own_executable(std::uint32_t pid) {
  struct stat ours {}, theirs {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat("/proc/self/exe", &ours) != 0 || ::stat(exe.c_str(), &theirs) != 0) return false;
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

bool process_runs_as(std::uint32_t pid, std::uint32_t uid) {
  const std::string status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const char* p = status.c_str() + at + 5;
  const unsigned long real = std::strtoul(p, &end, 10);
  if (end == p) return false;
  p = end;
  const unsigned long effective = std::strtoul(p, &end, 10);
  return end != p && real == uid && effective == uid;
}

std::set<std::uint32_t> owned_pids(const std::vector<std::uint32_t>& pids, PidOwner& owner) {
  std::set<std::uint32_t> out;
  for (std::uint32_t pid : pids) {
    if (process_runs_as(pid, owner.uid)) {
      out.insert(pid);
    } else if (!owner.told) {
      owner.told = true;
      log_warn(owner.target, "{}: process {} does not belong to {}; it is not traced", owner.label, pid, owner.user);
    }
  }
  return out;
}

namespace {

enum class HeldKind { ours, other, unknown };
struct HeldDevice {
  HeldKind kind;
  int err = 0;  // why it is unknown
};

// fdinfo names a descriptor's device but not the namespace it is in, and anyone can make a
// device of that name in a namespace of his own and pass its descriptor on: the
// descriptor itself, taken from its holder, tells the device's name and namespace.
HeldDevice held_device(std::uint32_t pid, int target, const std::string& name, const struct stat& our_net) {
  // Through syscall(2): this glibc's <sys/pidfd.h> declares them without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return {errno == ESRCH ? HeldKind::other : HeldKind::unknown, errno};
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
  const int err = errno;
  ::close(pidfd);
  // Gone since we looked: the process, or the descriptor.
  if (fd < 0) return {err == ESRCH || err == EBADF ? HeldKind::other : HeldKind::unknown, err};
  HeldDevice out{HeldKind::other};
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0 && std::string_view(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)) == name) {
    const int ns = ::ioctl(fd, TUNGETDEVNETNS);
    struct stat st {};
    if (ns < 0 || ::fstat(ns, &st) != 0)
      out = {HeldKind::unknown, errno};
    else if (st.st_dev == our_net.st_dev && st.st_ino == our_net.st_ino)
      out = {HeldKind::ours};
    if (ns >= 0) ::close(ns);
  }
  ::close(fd);
  return out;
}

}  // namespace

// The kernel names the interface of each open TUN descriptor in its fdinfo ("iff:"); a
// descriptor of that name counts only when its device is in our network namespace.
std::optional<std::uint32_t> tun_holder(const std::string& name) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::string wanted = "\niff:\t" + name + "\n";
  struct stat our_net {};
  if (::stat("/proc/self/ns/net", &our_net) != 0) return std::nullopt;
  for (std::uint32_t pid : list_pids()) {
    if (pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat their_net {};
    if (::stat((dir + "/ns/net").c_str(), &their_net) != 0 || their_net.st_ino != our_net.st_ino ||
        their_net.st_dev != our_net.st_dev)
      continue;
    DIR* d = opendir((dir + "/fd").c_str());
    if (!d) continue;
    bool held = false;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64];
      const std::string link = dir + "/fd/" + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "/dev/net/tun") continue;
      if ((read_small_file(dir + "/fdinfo/" + e->d_name) + "\n").find(wanted) == std::string::npos) continue;
      const HeldDevice device = held_device(pid, std::atoi(e->d_name), name, our_net);
      // A holder we cannot look into keeps counting, so a live session is never taken apart.
      if (device.kind == HeldKind::unknown)
        log_warn("Trelvo::tunnel", "process {} holds a {} descriptor whose namespace cannot be read: {}", pid, name,
                 errno_text(device.err));
      held = device.kind != HeldKind::other;
      if (held) break;
    }
    closedir(d);
    if (held) return pid;
  }
  return std::nullopt;
}

std::string kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return utf8_lossy(u.release);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : list_pids()) {
    std::string name = exe_name_of(pid);
    if (!name.empty()) out.push_back({std::move(name), pid});  // gone while we looked
  }
  return out;
}

std::vector<ProcessEntry> ProcessLister::list() {
  constexpr int kLooks = 3;
  std::map<std::uint32_t, Known> now;
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : list_pids()) {
    Known k;
    if (auto it = known_.find(pid); it != known_.end()) k = std::move(it->second);
    if (k.looks < kLooks) {
      k.name = exe_name_of(pid);
      ++k.looks;
    }
    if (k.name.empty()) continue;  // gone while we looked
    out.push_back({k.name, pid});
    now.emplace(pid, std::move(k));
  }
  known_ = std::move(now);
  return out;
}

}  // namespace trelvo
