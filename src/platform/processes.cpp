// Processes from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/utf8.h"
#include "platform/proc.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

// A process can exit while we read its files: a failed read gives what was read so far.
std::string read_small_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The last component, with both separators, since Wine keeps the Windows path in argv[0].
std::string last_component(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string exe_name_of(std::uint32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string name = last_component(proc_argv0(pid));
  if (name.empty()) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(dir + "/exe", ec).string();
    if (!ec) {
      constexpr std::string_view kDeleted = " (deleted)";
      if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
      name = last_component(target);
    }
  }
  if (name.empty()) {
    name = read_small_file(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  if (name.size() > 260) name.resize(260);
  return utf8_lossy(name);
}

}  // namespace

std::string proc_argv0(std::uint32_t pid) {
  std::string cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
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

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : list_pids()) {
    std::string name = exe_name_of(pid);
    if (!name.empty()) out.push_back({std::move(name), pid});  // gone while we looked
  }
  return out;
}

}  // namespace trelvo
