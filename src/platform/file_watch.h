#pragma once
// Tells when a file appears or is written, through the kernel's inotify, without looking
// again and again: a window hidden in the tray learns of a sign-in link with no timer.
#include <filesystem>
#include <functional>
#include <memory>

namespace trelvo {

class FileWatch {
 public:
  virtual ~FileWatch() = default;
};

// Calls `changed` on a thread of its own whenever a file of that name is created, written
// or moved into its folder. None when the folder cannot be watched (the caller then looks
// for the file itself).
std::unique_ptr<FileWatch> watch_file(const std::filesystem::path& file, std::function<void()> changed);

}  // namespace trelvo
