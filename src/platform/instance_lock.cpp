#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/home.h"
#include "platform/elevation.h"

namespace trelvo {

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

enum class Attempt { Acquired, Held, NoFile };

// A root copy that creates the file in the user's folder gives it to the user, so the
// user's own later starts can still open it.
Attempt attempt(const std::filesystem::path& file, int& fd_out) {
  int fd = open_user_file(file, O_RDWR | O_CREAT);
  if (fd < 0) return Attempt::NoFile;
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return Attempt::Held;
  }
  fd_out = fd;
  return Attempt::Acquired;
}

// The runtime folder a copy started through pkexec holds, else $XDG_RUNTIME_DIR; for a
// copy that pkexec or sudo started without it (they strip the variable), the starting
// user's /run/user folder.
std::filesystem::path runtime_dir() {
  if (std::string held = held_runtime_dir(); !held.empty()) return held;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return runtime;
  if (auto uid = elevating_uid()) {
    std::filesystem::path dir = "/run/user/" + std::to_string(*uid);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == *uid) return dir;
  }
  return {};
}

}  // namespace

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
  int fd = -1;
  if (attempt(file, fd) != Attempt::Acquired) return std::nullopt;
  return InstanceLock(fd);
}

std::filesystem::path instance_lock_path() {
  std::filesystem::path dir = runtime_dir();
  return (dir.empty() ? home_dir() : dir) / "TrelvoHQSingleInstance.lock";
}

// Only a lock that another holder has is waited for: a file that cannot be opened at all
// will not open later either.
std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& file,
                                                  std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = -1;
    Attempt a = attempt(file, fd);
    if (a == Attempt::Acquired) return InstanceLock(fd);
    if (a == Attempt::NoFile || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::optional<InstanceLock> acquire_single_instance(bool wait) {
  return acquire_instance_lock(instance_lock_path(), wait ? std::chrono::seconds(15) : std::chrono::seconds(0));
}

}  // namespace trelvo
