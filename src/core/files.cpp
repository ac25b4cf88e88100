/*
 * Opens, reads, stats and renames files through a directory descriptor plus a name, which
 * folder_entry works out for each path. Once hold_folder has published the held folder, a file
 * directly in it is reached by bare name through that descriptor; before that call, paths go to
 * the system as given. When the process runs as root, the same lookup also says which user should
 * own a newly created file. Folder creation works on whole paths instead, and treats the held
 * folder as present.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/log.h"

namespace trelvo {

namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

struct Held {
  std::filesystem::path dir;
  int fd = -1;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Set at most once and never freed afterwards, so a reader may keep the pointer without a lock.
std::atomic<const Held*> g_held{nullptr};

bool is_bare_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// One spelling per folder: "a//b/./c/" and "a/x/../b/c" name a/b/c. Only the held folder's
// own entries are compared this way, and those are opened through its descriptor anyway.
std::filesystem::path tidy(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  // Normalizing "a/b/" keeps the final slash, which leaves an empty file name; the parent of that
  // is "a/b". The root "/" has no relative part and stays as it is.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Opens with O_NONBLOCK so that a FIFO or device cannot block us, then refuses it.
int open_regular(const FolderEntry& at, int flags) {
  int fd = ::openat(at.dir, at.name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which could overwrite errno; callers read it to learn why the open failed.
    errno = EINVAL;
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// An owner of -1 leaves the file as created. A failed fchown is ignored, so the file stays usable
// by this process.
void give_to(int fd, const FolderEntry& at) {
  if (at.owner_uid >= 0) (void)fchown(fd, static_cast<uid_t>(at.owner_uid), static_cast<gid_t>(at.owner_gid));
}

}  // namespace

void hold_folder(const std::filesystem::path& dir, int fd) {
  auto* held = new Held{tidy(dir), fd};  // lives until the process ends
  struct stat st {};
  // With a negative fd the owner stays 0, so folder_entry names no other owner for entries of this
  // folder.
  if (fd >= 0 && fstat(fd, &st) == 0) {
    held->uid = st.st_uid;
    held->gid = st.st_gid;
  }
  const Held* none = nullptr;
  // The exchange succeeds only while the pointer is null, so a later call drops its own Held and
  // the first folder stays in force.
  if (!g_held.compare_exchange_strong(none, held)) delete held;
}

FolderEntry folder_entry(const std::filesystem::path& path) {
  const Held* held = g_held.load(std::memory_order_acquire);
  const bool root = geteuid() == 0;
  const std::filesystem::path tidied = held ? tidy(path) : path;
  if (held && tidied.has_parent_path() && tidied.parent_path() == held->dir &&
      is_bare_name(tidied.filename().string())) {
    // With "/h/u" held, "/h/u/./a.txt" becomes the held descriptor and "a.txt". Renaming or
    // replacing "/h/u" later does not change which folder is used.
    FolderEntry e{held->fd, tidied.filename().string()};
    if (root && held->uid != 0) e.owner_uid = held->uid, e.owner_gid = held->gid;
    return e;
  }
  // Below the held folder only its own entries are reached, and only through it.
  if (held && root && tidied.string().starts_with(held->dir.string() + "/"))
    return FolderEntry{-1, path.string()};
  FolderEntry e{AT_FDCWD, path.string()};
  struct stat dir {};
  if (root && ::stat(parent_of(path).c_str(), &dir) == 0 && dir.st_uid != 0)
    e.owner_uid = dir.st_uid, e.owner_gid = dir.st_gid;
  return e;
}

int stat_entry(const std::filesystem::path& path, struct stat* st) {
  const FolderEntry e = folder_entry(path);
  return ::fstatat(e.dir, e.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  const FolderEntry a = folder_entry(from), b = folder_entry(to);
  return ::renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str());
}

void give_to_folder_owner(int fd, const std::filesystem::path& path) {
  if (geteuid() == 0) give_to(fd, folder_entry(path));
}

int open_user_file(const std::filesystem::path& path, int flags) {
  const FolderEntry at = folder_entry(path);
  if (!(flags & O_CREAT)) return open_regular(at, flags);
  // O_EXCL first tells for certain whether this call created the file.
  int fd = open_regular(at, flags | O_EXCL);
  if (fd >= 0) {
    give_to(fd, at);
    return fd;
  }
  // Only an existing file leads on to the plain open; any other error, or a caller that asked for
  // O_EXCL itself, ends here with errno intact.
  if (errno != EEXIST || (flags & O_EXCL)) return -1;
  // The file was there already, so its owner is left alone. If it vanished in between, this fails
  // rather than creating it.
  return open_regular(at, flags & ~O_CREAT);
}

bool make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  if (const Held* held = g_held.load(std::memory_order_acquire); held && tidy(dir) == held->dir) return true;
  std::error_code ec;
  struct stat st {};
  // A root process never takes a link for a folder: the user could have planted it.
  if (geteuid() == 0 && ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return false;
  }
  if (std::filesystem::is_directory(dir, ec)) return true;
  // The result is ignored because a missing parent makes the mkdir below fail anyway. The
  // recursion stops at the root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  // Another process may create the folder between the check and this call; that counts as success
  // if it is a directory.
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
  const FolderEntry at = folder_entry(path);
  int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
  if (fd < 0) {
    const int err = errno;
    // The default state is Missing, so an absent file is told apart from an unreadable one and is
    // not logged.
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
      // Saved before close can change it. Text read so far is discarded, so a caller never gets
      // part of a document.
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

// A write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. On failure, the bytes already written stay in the file.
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
