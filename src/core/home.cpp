#include "core/home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"

namespace fs = std::filesystem;

namespace trelvo {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::optional<fs::path> passwd_home(unsigned uid) {
  const passwd* pw = getpwuid(uid);
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return std::nullopt;
  return fs::path(pw->pw_dir);
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool owned_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Never relative to the working directory, so every process agrees on it. The
// account's own home when the passwd database knows it; else a folder of ours in
// /tmp, skipping names that another user got to first.
fs::path absolute_fallback() {
  if (auto home = passwd_home(getuid())) return *home / ".trelvohq";
  const std::string base = "/tmp/.trelvohq-" + std::to_string(getuid());
  for (int i = 0; i < 100; ++i) {
    fs::path p = i == 0 ? base : base + "-" + std::to_string(i);
    if (owned_real_dir(p) || (::mkdir(p.c_str(), 0700) == 0 && owned_real_dir(p))) return p;
  }
  return base;
}

std::string target_name(std::string name) {
  const std::string from = "duskwarp.log", to = "trelvo.log";
  for (std::size_t pos = 0; (pos = name.find(from, pos)) != std::string::npos; pos += to.size())
    name.replace(pos, from.size(), to);
  return name;
}

bool copy_fd(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return fsync(out) == 0;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

// A copy that is either complete or absent: a half copy would win over its source
// at the next start.
void copy_regular_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    int out = open_user_file(to, O_WRONLY | O_CREAT | O_EXCL);
    if (out >= 0) {
      bool ok = copy_fd(in, out);
      ::close(out);
      if (!ok) ::unlink(to.c_str());
    }
  }
  ::close(in);
}

}  // namespace

// pkexec and sudo hand a root process root's own HOME and strip the XDG variables; the
// copy they start for a user must still find that user's documents, log and journal.
std::optional<unsigned> elevating_uid() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = env(name);
    if (!v) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (errno == 0 && *end == '\0' && v[0] >= '0' && v[0] <= '9' && uid != 0 && uid < 0xffffffffUL)
      return static_cast<unsigned>(uid);
  }
  return std::nullopt;
}

fs::path app_data_dir() {
  if (const char* x = env("XDG_DATA_HOME"); x && x[0] == '/') return x;
  if (auto uid = elevating_uid()) {
    if (auto home = passwd_home(*uid)) return *home / ".local" / "share";
  }
  if (const char* h = env("HOME"); h && h[0] == '/') return fs::path(h) / ".local" / "share";
  return {};
}

void migrate_old_home(const fs::path& old_dir, const fs::path& new_dir) {
  make_private_dirs(new_dir);
  std::error_code ec;
  fs::directory_iterator it(old_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path source = entry.path();
    const fs::path target = new_dir / target_name(source.filename().string());
    struct stat src {}, tst {};
    if (::lstat(source.c_str(), &src) != 0) continue;
    if (::lstat(target.c_str(), &tst) != 0) {
      if (::rename(source.c_str(), target.c_str()) != 0 && S_ISREG(src.st_mode)) copy_regular_file(source, target);
    } else if (S_ISDIR(src.st_mode) && S_ISDIR(tst.st_mode)) {
      // Both real folders: merge. A link in the new folder is never followed, so
      // the move cannot be steered outside it.
      migrate_old_home(source, target);
    }
  }
  ::rmdir(old_dir.c_str());  // only succeeds when it is empty
}

fs::path resolve_home_dir() {
  fs::path home;
  if (const char* h = env("TRELVOHQ_HOME")) {
    home = h;
  } else if (const char* d = env("DUSKWARP_HOME")) {
    home = d;
  } else if (fs::path base = app_data_dir(); !base.empty()) {
    home = base / "TrelvoHQ";
    if (const fs::path old = base / "DuskWarp"; is_real_dir(old)) migrate_old_home(old, home);
  } else {
    home = absolute_fallback();
  }
  make_private_dirs(home);
  return home;
}

const fs::path& home_dir() {
  static const fs::path home = resolve_home_dir();
  return home;
}

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace trelvo
