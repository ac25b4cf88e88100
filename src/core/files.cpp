#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/log.h"

namespace trelvo {

namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Opens with O_NONBLOCK so that a FIFO or device cannot block us, then refuses it.
int open_regular(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void give_to_folder_owner(int fd, const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  struct stat dir {};
  if (::stat(parent_of(path).c_str(), &dir) == 0 && dir.st_uid != 0) (void)fchown(fd, dir.st_uid, dir.st_gid);
}

int open_user_file(const std::filesystem::path& path, int flags) {
  if (!(flags & O_CREAT)) return open_regular(path, flags);
  // O_EXCL first tells for certain whether this call created the file.
  int fd = open_regular(path, flags | O_EXCL);
  if (fd >= 0) {
    give_to_folder_owner(fd, path);
    return fd;
  }
  if (errno != EEXIST || (flags & O_EXCL)) return -1;
  return open_regular(path, flags & ~O_CREAT);
}

bool make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  struct stat st {};
  // A root process never takes a link for a folder: the user could have planted it.
  if (geteuid() == 0 && ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return false;
  }
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST && std::filesystem::is_directory(dir, ec);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)fchmod(fd, 0700);  // exactly 0700 whatever the umask
    give_to_folder_owner(fd, dir);
    ::close(fd);
  }
  return true;
}

namespace {

DocumentText unreadable(int err) {
  DocumentText out;
  out.state = DocumentText::State::Unreadable;
  out.error = err;
  return out;
}

DocumentText refused(const std::filesystem::path& path, const char* why, int err) {
  log_warn("Trelvo::store", "not reading {}: {}", path.string(), why);
  return unreadable(err);
}

}  // namespace

DocumentText read_document_text(const std::filesystem::path& path, std::size_t cap) {
  const int nofollow = geteuid() == 0 ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return DocumentText{};
    if (err == ELOOP && nofollow) return refused(path, "it is a symbolic link", err);
    return unreadable(err);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return unreadable(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {  // a FIFO, a device, a socket: planted, never ours
    ::close(fd);
    return refused(path, "it is not a regular file", EINVAL);
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return refused(path, "it is larger than a document can be", EFBIG);
  }
  DocumentText out;
  out.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    if (out.text.size() + static_cast<std::size_t>(n) > cap) {  // it grew while we read
      ::close(fd);
      return refused(path, "it is larger than a document can be", EFBIG);
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.state = DocumentText::State::Read;
  return out;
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
