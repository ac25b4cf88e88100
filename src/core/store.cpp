#include "core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace trelvo {

namespace {

Failure io_error(const char* what, const fs::path& p, int err) {
  return fail(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)), err);
}

// A name in the same folder that no other writer can share: "<stem>.tmp.XXXXXX".
std::string temp_template(const fs::path& path) {
  fs::path t = path;
  t.replace_extension("tmp");
  return t.string() + ".XXXXXX";
}

Status write_and_sync(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes) || fsync(fd) != 0) return fail("", errno);
  return {};
}

// A random suffix of six letters and digits, as mkostemp makes them.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    const auto t = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i * 8));
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// Created 0600 under a fresh name, never through a link, relative to where the document lives.
int create_temp_at(const FolderEntry& at, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = at.name.substr(0, at.name.size() - 6) + random_suffix();
    int fd = ::openat(at.dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A temporary file is locked by its writer for as long as it is in use, so another
// save can tell a live temporary from one a crash left behind. A cleaner may remove
// a fresh one in the moment before its writer locks it: the writer then sees it has
// no name any more and starts again.
int create_locked_temp(const fs::path& path, FolderEntry& tmp) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    tmp = folder_entry(temp_template(path));
    std::string name;
    int fd = create_temp_at(tmp, name);
    if (fd < 0) return -1;
    tmp.name = name;
    struct stat st {};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Removes the temporaries of `path` that no writer holds: what a crash between
// creating and renaming one left behind.
void remove_leftover_temps(const fs::path& path) {
  std::string prefix = temp_template(path);
  prefix.resize(prefix.size() - 6);  // without the XXXXXX
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  prefix = fs::path(prefix).filename().string();
  const FolderEntry at = folder_entry(path);
  int dir_fd = at.dir == AT_FDCWD ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
  if (dir_fd < 0) return;
  std::vector<std::string> names;
  if (int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); list_fd >= 0) {
    if (DIR* d = ::fdopendir(list_fd)) {
      while (const dirent* e = ::readdir(d))
        if (std::string_view name = e->d_name; name.size() == prefix.size() + 6 && name.starts_with(prefix))
          names.emplace_back(name);
      ::closedir(d);
    } else {
      ::close(list_fd);
    }
  }
  for (const auto& name : names) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, now {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
        now.st_dev == held.st_dev)
      ::unlinkat(dir_fd, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dir_fd);
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path() && !make_private_dirs(path.parent_path()))
    return io_error("creating the folder of", path, errno);
  FolderEntry tmp{AT_FDCWD, {}};
  int fd = create_locked_temp(path, tmp);
  if (fd < 0) return io_error("creating a temporary file for", path, errno);
  if (geteuid() == 0 && tmp.owner_uid >= 0)
    (void)fchown(fd, static_cast<uid_t>(tmp.owner_uid), static_cast<gid_t>(tmp.owner_gid));
  auto written = write_and_sync(fd, bytes);
  int err = written ? 0 : written.error().code;
  const FolderEntry target = folder_entry(path);
  if (!err && ::renameat(tmp.dir, tmp.name.c_str(), target.dir, target.name.c_str()) != 0) err = errno;
  if (err) ::unlinkat(tmp.dir, tmp.name.c_str(), 0);  // the target keeps its old content; a temporary left behind would pile up
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return io_error("writing", path, err);
  remove_leftover_temps(path);
  return {};
}

// "user-games.json.damaged-20250601T120000Z", with a counter when that name is taken.
fs::path aside_name(const fs::path& path) {
  std::string stamp;
  for (char c : utc_now_text())
    if (c != '-' && c != ':') stamp += c == ' ' ? 'T' : c;
  fs::path base = path.string() + ".damaged-" + stamp;
  fs::path candidate = base;
  struct stat st {};
  // A name that cannot be looked up ends the search (it is then tried as it is).
  for (int n = 2; stat_entry(candidate, &st) == 0; ++n)
    candidate = base.string() + "-" + std::to_string(n);
  return candidate;
}

Result<fs::path> store_move_aside(const fs::path& path) {
  const fs::path aside = aside_name(path);
  if (rename_entry(path, aside) != 0) return fail(std::strerror(errno), errno);
  return aside;
}

Status store_save_value(const fs::path& path, const Json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const Json::exception& e) {
    return fail(fmt::format("writing {}: {}", path.string(), e.what()));
  }
  return write_file_atomic(path, text);
}

void store_log_parse_error(const fs::path& path, std::string_view message) {
  log_warn("Trelvo::store", "could not parse {}: {}", path.string(), message);
}

std::optional<std::string> store_read_text(const fs::path& path) {
  auto doc = read_document_text(path);
  if (doc.state != DocumentText::State::Read) return std::nullopt;
  return std::move(doc.text);
}

std::optional<Json> store_load_value(const fs::path& path) {
  auto text = store_read_text(path);
  if (!text) return std::nullopt;
  auto doc = json_parse(*text);
  if (!doc) {
    store_log_parse_error(path, doc.error().message);
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace trelvo
