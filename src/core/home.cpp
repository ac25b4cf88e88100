#include "core/home.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Who must own the folders a migration works in: as root, the user it works for
// (root itself when started by nobody else); else anyone, since an ordinary process
// can only be steered into folders its own user controls anyway.
struct Owner {
  bool check = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool or_root = false;  // root's own folders are trusted too
};

Owner migration_owner() {
  Owner o;
  if (geteuid() != 0) return o;
  o.check = true;
  if (auto uid = elevating_uid()) {
    o.uid = *uid;
    const passwd* pw = getpwuid(*uid);
    o.gid = pw ? pw->pw_gid : static_cast<gid_t>(*uid);
  }
  return o;
}

// A real directory (a link is never followed) owned as `owner` requires; -1 otherwise.
int open_dir_at(int at, const char* name, const Owner& owner) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (owner.check && st.st_uid != owner.uid && !(owner.or_root && st.st_uid == 0))) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// A copy that is either complete or absent: a half copy would win over its source
// at the next start.
void copy_regular_file_at(int from_dir, const char* from, int to_dir, const char* to, const Owner& owner) {
  int in = ::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    int out = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0) {
      if (owner.check) (void)fchown(out, owner.uid, owner.gid);
      bool ok = copy_fd(in, out);
      ::close(out);
      if (!ok) ::unlinkat(to_dir, to, 0);
    }
  }
  ::close(in);
}

void migrate_dir_fds(int old_fd, int new_fd, const Owner& owner) {
  int list_fd = ::dup(old_fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string target = target_name(name);
    struct stat src {}, tst {};
    if (::fstatat(old_fd, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (::fstatat(new_fd, target.c_str(), &tst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::renameat(old_fd, name.c_str(), new_fd, target.c_str()) != 0 && S_ISREG(src.st_mode))
        copy_regular_file_at(old_fd, name.c_str(), new_fd, target.c_str(), owner);
    } else if (S_ISDIR(src.st_mode) && S_ISDIR(tst.st_mode)) {
      // Both real folders: merge. Neither side is entered through a link, so the
      // move cannot be steered outside the two folders.
      int sub_old = open_dir_at(old_fd, name.c_str(), owner);
      int sub_new = sub_old >= 0 ? open_dir_at(new_fd, target.c_str(), owner) : -1;
      if (sub_new >= 0) {
        migrate_dir_fds(sub_old, sub_new, owner);
        ::unlinkat(old_fd, name.c_str(), AT_REMOVEDIR);  // only succeeds when it is empty
      }
      if (sub_old >= 0) ::close(sub_old);
      if (sub_new >= 0) ::close(sub_new);
    }
  }
}

std::mutex g_notes_mu;
std::vector<std::string> g_notes;

void note(std::string text) {
  std::lock_guard lock(g_notes_mu);
  g_notes.push_back(std::move(text));
}

// The user's home as the passwd database names it, with every link in it resolved:
// those links lie in folders only root can change.
std::optional<fs::path> real_user_home(unsigned uid) {
  auto home = passwd_home(uid);
  if (!home) return std::nullopt;
  char* real = ::realpath(home->c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

// `path` below `base`, component by component; none when it is not below it.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& base) {
  const fs::path p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; pi != p.end(); ++pi)
    if (!pi->empty() && *pi != ".") {
      if (*pi == "..") return std::nullopt;
      out.push_back(pi->string());
    }
  return out;
}

// Walks `parts` below the open folder `fd`: each a real directory of an owner that
// `owner` accepts (a missing one is created 0700 and given to its parent's owner).
// Gives the last one, or -1.
int walk_dirs(int fd, const std::vector<std::string>& parts, const Owner& owner, bool create) {
  for (const auto& part : parts) {
    struct stat parent {};
    if (create && fstat(fd, &parent) == 0 && ::mkdirat(fd, part.c_str(), 0700) == 0 && parent.st_uid != 0)
      (void)::fchownat(fd, part.c_str(), parent.st_uid, parent.st_gid, AT_SYMLINK_NOFOLLOW);
    int next = open_dir_at(fd, part.c_str(), owner);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// Opens a folder for a root copy working for a user, never through a link. Below the
// user's home (whose own path the passwd database gives, its links resolved: they lie
// in folders only root can change) every folder must be the user's; elsewhere every
// folder from the root down must be root's or the user's. -1 when it is neither.
int open_user_folder(const fs::path& dir, Owner owner, bool create) {
  if (!dir.is_absolute()) return -1;
  std::optional<std::vector<std::string>> parts;
  int fd = -1;
  auto given = passwd_home(owner.uid);
  auto home = real_user_home(owner.uid);
  if (given && home) {
    parts = components_below(dir, *given);
    if (!parts) parts = components_below(dir, *home);
  }
  if (parts) {
    fd = ::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != owner.uid)) {
      ::close(fd);
      return -1;
    }
    owner.or_root = false;
  } else {
    parts = components_below(dir, "/");
    fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    owner.or_root = true;
  }
  if (fd < 0 || !parts) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return walk_dirs(fd, *parts, owner, create);
}

struct Settled {
  fs::path path;
  int fd = -1;
};

// A root copy whose user's folder is not safe to use works in a private folder of root's
// own for that user, and says so once.
Settled private_folder(unsigned uid, const std::string& why) {
  const fs::path p = fs::path("/var/lib/trelvo") / std::to_string(uid);
  Owner root_only;
  root_only.check = true;
  int fd = walk_dirs(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), {"var", "lib", "trelvo", std::to_string(uid)},
                     root_only, true);
  if (fd >= 0) (void)fchmod(fd, 0700);
  note(fmt::format("{}: using {} instead", why, p.string()));
  return {p, fd};
}

struct Walk {
  std::vector<int> fds;  // the folders from the root down to the current one
  ~Walk() {
    for (int fd : fds) ::close(fd);
  }
  int top() const { return fds.back(); }
  void to_root() {
    while (fds.size() > 1) pop();
  }
  void pop() {
    ::close(fds.back());
    fds.pop_back();
  }
};

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(path))
    if (!part.empty() && part != "/" && part != ".") out.push_back(part.string());
  return out;
}

// Opens the folder TRELVOHQ_HOME names for a root copy working for `uid`, step by step from
// the root: every folder on the way is root's or the user's and not writable by others (a
// root-owned sticky folder such as /tmp is fine), a link on the way is followed only when
// root owns it, and the folder itself is the user's and not writable by group or others.
// -1 with the reason otherwise.
int open_checked_folder(const std::string& dir, unsigned uid, std::string& why) {
  if (dir.empty() || dir[0] != '/') return why = "it is not an absolute path", -1;
  Walk walk;
  walk.fds.push_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (walk.top() < 0) return why = "the root folder cannot be opened", -1;
  std::vector<std::string> pending = parts_of(dir);
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == "..") {
      if (walk.fds.size() > 1) walk.pop();
      continue;
    }
    struct stat st {};
    if (::fstatat(walk.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return why = fmt::format("{} cannot be looked up", name), -1;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) return why = fmt::format("{} is a link another account owns", name), -1;
      if (++links > 40) return why = "it goes through too many links", -1;
      char target[4096];
      const ssize_t n = ::readlinkat(walk.top(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) return why = fmt::format("{} cannot be read", name), -1;
      target[n] = '\0';
      if (target[0] == '/') walk.to_root();
      auto more = parts_of(target);
      pending.insert(pending.end(), more.rbegin(), more.rend());
      continue;
    }
    const int fd = ::openat(walk.top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return why = fmt::format("{} is not a folder", name), -1;
    }
    walk.fds.push_back(fd);
    const bool others_write = (st.st_mode & S_IWOTH) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX));
    if ((st.st_uid != 0 && st.st_uid != uid) || others_write)
      return why = fmt::format("another account can change {}", name), -1;
  }
  struct stat st {};
  if (fstat(walk.top(), &st) != 0 || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return why = "the folder is not the user's alone", -1;
  const int fd = walk.top();
  walk.fds.pop_back();
  return fd;
}

// The folder's path in one spelling, without "//", "/./", ".." or a trailing slash, so the
// files joined onto it are found in the held folder (see folder_entry).
fs::path tidy_spelling(const std::string& dir) {
  fs::path out = fs::path(dir).lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Whether the tidy spelling reaches the folder already opened: a ".." after a link does
// not undo the link, so the two may differ.
bool same_folder(int fd, const fs::path& tidy, unsigned uid) {
  std::string why;
  const int again = open_checked_folder(tidy.string(), uid, why);
  if (again < 0) return false;
  struct stat a {}, b {};
  const bool same = fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(again);
  return same;
}

// A root copy started for a user works in the folder the window named, when that folder
// passes open_checked_folder; else in the user's own folder, settled through descriptors.
Settled settle_for_user(unsigned uid) {
  const char* given = env("TRELVOHQ_HOME");
  if (!given) given = env("DUSKWARP_HOME");
  if (given) {
    std::string why;
    const int fd = open_checked_folder(given, uid, why);
    if (fd >= 0) {
      const fs::path tidy = tidy_spelling(given);
      if (same_folder(fd, tidy, uid)) return {tidy, fd};
      ::close(fd);
      why = "its \"..\" leads elsewhere than its spelling says";
    }
    return private_folder(uid, fmt::format("the folder {} is not a private folder of user {} ({})", given, uid, why));
  }
  const fs::path base = app_data_dir();
  const fs::path home = base / "TrelvoHQ";
  std::optional<fs::path> old;
  if (const fs::path o = base / "DuskWarp"; !base.empty() && is_real_dir(o)) old = o;
  const Owner owner = migration_owner();
  int home_fd = base.empty() ? -1 : open_user_folder(home, owner, true);
  if (home_fd < 0)
    return private_folder(uid, fmt::format("the folder {} is not a private folder of user {} (it is reached "
                                           "through a link, or another account owns part of it)",
                                           home.string(), uid));
  (void)fchmod(home_fd, 0700);
  if (old) {
    if (int old_fd = open_user_folder(*old, owner, false); old_fd >= 0) {
      migrate_dir_fds(old_fd, home_fd, owner);
      ::close(old_fd);
      ::rmdir(old->c_str());
    } else {
      note(fmt::format("the old folder {} was not moved: it is not a private folder of user {}", old->string(),
                       uid));
    }
  }
  return {home, home_fd};
}

// A process working for its own account: the folder is created, and named and held by its
// absolute path with every link resolved, so a copy it starts elsewhere finds the same one.
Settled settle_own(fs::path home) {
  make_private_dirs(home);
  if (char* real = ::realpath(home.c_str(), nullptr)) {
    home = real;
    std::free(real);
  } else {
    home = fs::absolute(home);
  }
  return {home, ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

bool g_own_account = false;

// PKEXEC_UID or SUDO_UID as a user other than root, whatever this process serves.
std::optional<unsigned> named_elevating_uid() {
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

Settled settle_home() {
  // A person who started a root window or mode themselves (sudo trelvo) works in root's
  // own folder, never in that of the account they came from.
  if (g_own_account && named_elevating_uid()) {
    auto root_home = passwd_home(0);
    return settle_own((root_home ? *root_home : fs::path("/root")) / ".local" / "share" / "TrelvoHQ");
  }
  if (auto uid = elevating_uid()) return settle_for_user(*uid);
  fs::path home;
  std::optional<fs::path> old;
  if (const char* h = env("TRELVOHQ_HOME")) {
    home = h;
  } else if (const char* d = env("DUSKWARP_HOME")) {
    home = d;
  } else if (fs::path base = app_data_dir(); !base.empty()) {
    home = base / "TrelvoHQ";
    if (const fs::path o = base / "DuskWarp"; is_real_dir(o)) old = o;
  } else {
    home = absolute_fallback();
  }
  if (old) migrate_old_home(*old, home);
  return settle_own(home);
}

}  // namespace

void keep_own_account_home() { g_own_account = true; }

// pkexec and sudo hand a root process root's own HOME and strip the XDG variables; the
// copy they start for a user must still find that user's documents, log and journal.
std::optional<unsigned> elevating_uid() {
  if (g_own_account) return std::nullopt;
  return named_elevating_uid();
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
  const Owner owner = migration_owner();
  int new_fd = ::open(new_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int old_fd = new_fd >= 0 ? open_dir_at(AT_FDCWD, old_dir.c_str(), owner) : -1;
  struct stat st {};
  if (old_fd >= 0 && fstat(new_fd, &st) == 0 && (!owner.check || st.st_uid == owner.uid)) {
    migrate_dir_fds(old_fd, new_fd, owner);
    ::rmdir(old_dir.c_str());  // only succeeds when it is empty
  }
  if (new_fd >= 0) ::close(new_fd);
  if (old_fd >= 0) ::close(old_fd);
}

std::vector<std::string> take_home_notes() {
  std::lock_guard lock(g_notes_mu);
  return std::exchange(g_notes, {});
}

fs::path resolve_home_dir() {
  Settled settled = settle_home();
  if (settled.fd >= 0) ::close(settled.fd);
  return settled.path;
}

const fs::path& home_dir() {
  static const fs::path home = [] {
    Settled settled = settle_home();
    hold_folder(settled.path, settled.fd);
    return settled.path;
  }();
  return home;
}

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace trelvo
