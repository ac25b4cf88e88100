/*
 * Turns inotify events on a folder into calls of a callback for one file name in it. watch_file
 * opens the descriptors and hands them to an InotifyWatch, whose thread sleeps in poll until the
 * folder changes or the destructor writes to an eventfd. The thread uses both descriptors, so it
 * is joined before they are closed.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/thread.h"

namespace trelvo {
namespace {

class InotifyWatch final : public FileWatch {
 public:
  InotifyWatch(int inotify, int stop, std::string name, std::function<void()> changed)
      : inotify_(inotify), stop_(stop) {
    thread_ = start_named_thread("file-watch", [this, name = std::move(name), changed = std::move(changed)] {
      run(name, changed);
    });
  }
  // Waits for a running callback to return, so the callback must not destroy its own watch: a
  // thread cannot join itself.
  ~InotifyWatch() override {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

 private:
  void run(const std::string& name, const std::function<void()>& changed) {
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_, buf.data(), buf.size());
      if (n <= 0) continue;
      bool ours = false;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        // The kernel pads the name with NULs and counts them in len; the comparison stops at the
        // first one.
        if (e->len > 0 && name == e->name) ours = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      // Several events in one read end in one call, yet a new file may cause two: on creation,
      // perhaps still empty, and on closing.
      if (ours) changed();
    }
  }

  int inotify_, stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatch> watch_file(const std::filesystem::path& file, std::function<void()> changed) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    log_warn("Trelvo", "watching {}: {}", file.string(), std::strerror(errno));
    return nullptr;
  }
  const std::string dir = file.parent_path().string();
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    log_warn("Trelvo", "watching {}: {}", dir, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(fd);
    return nullptr;
  }
  // When the thread cannot start, the constructor throws and the destructor does not run, so both
  // descriptors are closed here.
  try {
    return std::make_unique<InotifyWatch>(fd, stop, file.filename().string(), std::move(changed));
  } catch (const std::system_error&) {
    ::close(fd);
    ::close(stop);
    return nullptr;
  }
}

}  // namespace trelvo
