#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/home.h"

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

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

std::filesystem::path instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = runtime && *runtime == '/' ? std::filesystem::path(runtime) : home_dir();
  return dir / "TrelvoHQSingleInstance.lock";
}

std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& file,
                                                  std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto lock = InstanceLock::try_acquire(file)) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::optional<InstanceLock> acquire_single_instance(bool wait) {
  return acquire_instance_lock(instance_lock_path(), wait ? std::chrono::seconds(15) : std::chrono::seconds(0));
}

}  // namespace trelvo
