#pragma once
// The single-instance lock: flock on a lock file in $XDG_RUNTIME_DIR (else the home
// folder). The lock ends when its holder closes it or exits. A root copy started through
// pkexec or sudo uses the starting user's folders, so it shares the user's lock.
#include <chrono>
#include <filesystem>
#include <optional>

namespace trelvo {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }
  void release();

  // One attempt on this file.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& file);

 private:
  friend std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& file,
                                                           std::chrono::milliseconds wait);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "TrelvoHQSingleInstance.lock" in $XDG_RUNTIME_DIR, else in the home folder.
std::filesystem::path instance_lock_path();

// With wait, retries every 250 ms for up to 15 s while another holder has the lock;
// without, makes exactly one attempt. A lock file that cannot be opened is not acquired.
std::optional<InstanceLock> acquire_single_instance(bool wait);
// The same on a given file with a given wait, for tests.
std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& file,
                                                  std::chrono::milliseconds wait);

}  // namespace trelvo
