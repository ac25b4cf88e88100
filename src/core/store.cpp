#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Status write_and_sync(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes) || fsync(fd) != 0) return fail("", errno);
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path() && !make_private_dirs(path.parent_path()))
    return io_error("creating the folder of", path, errno);
  std::string tmp = temp_template(path);
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600, never through a link
  if (fd < 0) return io_error("creating a temporary file for", path, errno);
  give_to_folder_owner(fd, path);
  auto written = write_and_sync(fd, bytes);
  int err = written ? 0 : written.error().code;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    // The target keeps its old content; a unique temporary left behind would only pile up.
    ::unlink(tmp.c_str());
    return io_error("writing", path, err);
  }
  return {};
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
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
  return text;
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
