// Processes from /proc.
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/proc.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

std::string read_small_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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
  return utf8_or_replaced(name);
}

}  // namespace

std::string utf8_or_replaced(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && len == 2) ok = c >= 0xc2;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6);
      ok = cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 12);
      ok = cp >= 0x10000 && cp <= 0x10ffff;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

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
