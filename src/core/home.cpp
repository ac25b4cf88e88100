#include "core/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/files.h"

namespace fs = std::filesystem;

namespace trelvo {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The stand-in for the roaming application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share. Empty when neither gives an absolute path.
fs::path app_data() {
  if (const char* x = env("XDG_DATA_HOME"); x && x[0] == '/') return x;
  if (const char* h = env("HOME"); h && h[0] == '/') return fs::path(h) / ".local" / "share";
  return {};
}

// Never relative to the working directory, so every process agrees on it.
fs::path absolute_fallback() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return fs::path(pw->pw_dir) / ".trelvohq";
  return fs::path("/tmp") / (".trelvohq-" + std::to_string(getuid()));
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string target_name(std::string name) {
  const std::string from = "duskwarp.log", to = "trelvo.log";
  for (std::size_t pos = 0; (pos = name.find(from, pos)) != std::string::npos; pos += to.size())
    name.replace(pos, from.size(), to);
  return name;
}

}  // namespace

void migrate_old_home(const fs::path& old_dir, const fs::path& new_dir) {
  make_private_dirs(new_dir);
  std::error_code ec;
  fs::directory_iterator it(old_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path target = new_dir / target_name(entry.path().filename().string());
    struct stat tst {};
    if (::lstat(target.c_str(), &tst) != 0) {
      std::error_code rec;
      fs::rename(entry.path(), target, rec);
      if (rec && entry.is_regular_file(rec) && !entry.is_symlink(rec))
        fs::copy_file(entry.path(), target, rec);
    } else if (is_real_dir(entry.path())) {
      migrate_old_home(entry.path(), target);
    }
  }
  fs::remove(old_dir, ec);  // only succeeds when it is empty
}

fs::path resolve_home_dir() {
  fs::path home;
  if (const char* h = env("TRELVOHQ_HOME")) {
    home = h;
  } else if (const char* d = env("DUSKWARP_HOME")) {
    home = d;
  } else if (fs::path base = app_data(); !base.empty()) {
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
