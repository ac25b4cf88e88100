#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trelvo {

static void give_to_folder_owner(int fd, const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  struct stat dir {};
  auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::stat(parent.c_str(), &dir) == 0 && dir.st_uid != 0) (void)fchown(fd, dir.st_uid, dir.st_gid);
}

int open_user_file(const std::filesystem::path& path, int flags) {
  struct stat before {};
  bool existed = ::lstat(path.c_str(), &before) == 0;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && !existed) give_to_folder_owner(fd, path);
  return fd;
}

bool make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(dir, ec);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace trelvo
