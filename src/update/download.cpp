// The download job: the new build streams into a private folder, hashed as it is written
// and again from the same descriptor, which stays open for the install; the digest must
// carry the release key's signature.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "account/jobs.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/sockaddr.h"
#include "update/update.h"
#include "update/verified.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::update";

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The folders of the downloads running now.
struct Running {
  std::mutex mutex;
  std::set<std::filesystem::path> dirs;
};
Running& running() {
  static Running r;
  return r;
}

// The download file in its own mkdtemp folder (0700); removed again unless kept.
class DownloadFile {
 public:
  static Result<DownloadFile> create(const std::string& version) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "trelvo-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("temp file: " + errno_text(errno), errno);
    DownloadFile f;
    f.dir_ = tmpl;
    f.path_ = f.dir_ / download_file_name(version);
    f.fd_ = ::open(f.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd_ < 0) {
      int err = errno;
      f.remove();
      return fail("temp file: " + errno_text(err), err);
    }
    return f;
  }
  DownloadFile(DownloadFile&& o) noexcept
      : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int release() { return std::exchange(fd_, -1); }
  const std::filesystem::path& dir() const { return dir_; }
  void remove() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  DownloadFile() = default;
  std::filesystem::path dir_, path_;
  int fd_ = -1;
};

// A download's folder counts as running while it lives. It is counted as it is made, under the
// same lock, so a window that closes in between cannot miss it.
class RunningDownload {
 public:
  static Result<DownloadFile> begin(const std::string& version) {
    std::lock_guard lock(running().mutex);
    auto made = DownloadFile::create(version);
    if (made) running().dirs.insert(made->dir());
    return made;
  }
  explicit RunningDownload(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~RunningDownload() {
    std::lock_guard lock(running().mutex);
    running().dirs.erase(dir_);
  }
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;
  // Its folder was removed, as the window closed.
  bool abandoned() const {
    std::lock_guard lock(running().mutex);
    return running().dirs.count(dir_) == 0;
  }

 private:
  std::filesystem::path dir_;
};

Failure mismatch(const std::string& expected, const Sha256& got) {
  return fail(fmt::format("checksum mismatch (expected {}, got {}); update refused", expected, hex_lower(got)));
}

}  // namespace

Result<std::string> download_verified(const Manifest& manifest) {
  if (manifest.url.rfind("https://", 0) != 0) return fail("update URLs must use https://");
  // A signed old build, with its known faults, is still old.
  if (compare_versions(manifest.version, kRunningVersion) != std::strong_ordering::greater) {
    log_warn(kTarget, "update {} refused: not newer than {}", manifest.version, kRunningVersion);
    return fail("The offered version is not newer than this one, so it was refused.");
  }
  auto file = RunningDownload::begin(manifest.version);
  if (!file) return fail(file.error());
  const RunningDownload counted(file->dir());
  Sha256Stream written;
  const int fd = file->fd();
  const HttpBodySink sink{[&](std::string_view bytes) -> Status {
                            if (!write_all(fd, bytes)) return fail(errno_text(errno), errno);
                            written.update(bytes.data(), bytes.size());
                            return {};
                          },
                          kDownloadLimit};
  auto got = update_get(manifest.url, sink);
  if (counted.abandoned()) return fail("the window closed during the download");
  if (!got) {
    // A body that failed halfway stays in the private folder for a look; nothing else does.
    if (got.error().message.rfind("download: ", 0) != 0) file->remove();
    return fail(got.error());
  }
  if (got->bytes == 0 || got->limit_reached) {
    file->remove();
    return fail("the download is empty or too large");
  }
  auto reread = sha256_of_fd(fd);
  if (!reread) return fail(reread.error());
  const Sha256 streamed = written.finish();
  const std::string expected = lower_ascii(manifest.sha256);
  for (const Sha256& digest : {streamed, *reread}) {
    if (hex_lower(digest) != expected) {
      file->remove();
      return mismatch(manifest.sha256, digest);
    }
  }
  if (auto signed_by_us = check_update_signature(manifest.signature, manifest.version, *reread); !signed_by_us) {
    file->remove();
    return fail(signed_by_us.error());
  }
  const std::string path = file->path().string();
  keep_verified(path, std::make_shared<VerifiedFile>(file->release(), *reread));
  log_info(kTarget, "update {} downloaded and verified ({} bytes)", manifest.version, got->bytes);
  return path;
}

void remove_unfinished_downloads() {
  std::lock_guard lock(running().mutex);
  for (const auto& dir : running().dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    log_info(kTarget, "an unfinished update download was removed as the window closed");
  }
  running().dirs.clear();
}

void download_update(JobSender tx, Manifest manifest) {
  auto result = download_verified(manifest);
  if (!result) log_warn(kTarget, "update download: {}", result.error().message);
  const std::string path = result ? *result : std::string();
  if (tx.send(UiMsg(UiMsg::UpdateInstalled{std::move(result)})) || path.empty()) return;
  // Nobody will install it: the window has gone.
  forget_verified(path);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
}

}  // namespace trelvo
