#include "access/relay_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access/key_pool.h"
#include "access/relay_script.h"
#include "core/files.h"
#include "core/home.h"
#include "core/log.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::access";

std::filesystem::path default_relay_update_path() { return home_dir() / "relay-update-userdata.txt"; }

std::filesystem::path relay_update_path(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--relay-update");
  if (it != args.end() && std::next(it) != args.end()) return *std::next(it);
  return default_relay_update_path();
}

// Opens the file for a whole-file write: a new one, or a regular file of this user's own,
// never through a final link, never a FIFO or device that another account planted there.
// A file in the home folder is opened relative to the held folder.
int open_own_regular_file(const std::filesystem::path& path) {
  const FolderEntry at = folder_entry(path);
  struct stat st {};
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM;
    return -1;
  }
  const int fd = ::openat(at.dir, at.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // Checked again on what was opened: the name may have changed since.
  const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (!own || ::ftruncate(fd, 0) != 0) {
    const int err = own ? errno : EPERM;
    ::close(fd);
    errno = err;
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Create or truncate, then the whole text; the script carries public keys only.
bool write_whole_file(const std::filesystem::path& path, const std::string& text) {
  int fd = open_own_regular_file(path);
  if (fd < 0) {
    log_warn(kTarget, "could not write {}: {}", path.string(), std::strerror(errno));
    return false;
  }
  bool ok = write_all(fd, text);
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) log_warn(kTarget, "could not write {}: {}", path.string(), std::strerror(err));
  return ok;
}

}  // namespace

RelayUpdateOutcome write_relay_update(const std::vector<std::string>& args) {
  auto pool = load_key_pool();
  if (!pool) return {1, pool.error().message};
  if (!*pool) return {1, "No key pool yet: run \"trelvo --port-test\" once to create it."};
  auto script = build_relay_update_script(**pool);
  if (!script) {
    log_warn(kTarget, "relay set-up script not written: {}", script.error().message);
    return {1, script.error().message};
  }
  auto path = relay_update_path(args);
  if (!write_whole_file(path, *script)) return {1, std::nullopt};
  log_info(kTarget, "relay set-up script written to {}", path.string());
  return {0, std::nullopt};
}

}  // namespace trelvo
