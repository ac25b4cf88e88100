#pragma once
// Every thread the program starts goes through start_named_thread: it gets its name (the
// kernel keeps 15 bytes), an alternate signal stack and a record of its stack bounds, so a
// crash on it is still reported, with its name, even when its own stack is what broke.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace trelvo {

// What the crash handler knows about the thread it runs on; filled before the thread's own
// work starts and read from the signal handler, so it holds no pointers to the heap.
struct ThreadCrashInfo {
  char name[16] = {};           // empty: the thread was not set up (unnamed)
  std::uintptr_t stack_lo = 0;  // [stack_lo, stack_hi); both 0 when unknown
  std::uintptr_t stack_hi = 0;
};

// The calling thread's record (async-signal-safe).
const ThreadCrashInfo& this_thread_crash_info() noexcept;

// Sets up the calling thread: the record above, an alternate signal stack and, except on
// the main thread (whose kernel name is the program's name), the kernel's thread name.
// Undone when the object ends.
class ThreadSetup {
 public:
  explicit ThreadSetup(std::string_view name);
  ~ThreadSetup();
  ThreadSetup(const ThreadSetup&) = delete;
  ThreadSetup& operator=(const ThreadSetup&) = delete;

 private:
  void* alt_stack_ = nullptr;
  std::size_t alt_size_ = 0;
};

// std::thread with the set-up above done first on the new thread.
template <class F, class... Args>
std::thread start_named_thread(std::string name, F&& f, Args&&... args) {
  return std::thread([name = std::move(name), f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable {
    ThreadSetup setup(name);
    std::invoke(std::move(f), std::move(args)...);
  });
}

}  // namespace trelvo
