#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/files.h"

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

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path() && !make_private_dirs(path.parent_path()))
    return io_error("creating folder for", path, errno);
  std::string tmp = temp_template(path);
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return io_error("creating temporary file for", path, errno);
  struct stat dir {};
  if (geteuid() == 0 && ::stat(path.parent_path().empty() ? "." : path.parent_path().c_str(), &dir) == 0)
    (void)fchown(fd, dir.st_uid, dir.st_gid);
  int err = 0;
  if (!write_all(fd, bytes)) err = errno;
  if (!err && fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return io_error("writing", path, err);
  }
  return {};
}

Status store_save_value(const fs::path& path, const Json& value) {
  return write_file_atomic(path, json_pretty(value));
}

void store_log_parse_error(const fs::path& path, std::string_view message) {
  log_warn("Trelvo::store", "could not parse {}: {}", path.string(), message);
}

std::optional<Json> store_load_value(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto doc = json_parse(text);
  if (!doc) {
    store_log_parse_error(path, doc.error().message);
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace trelvo
