#pragma once
// The threads of this process, as the kernel lists them.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace trelvo::test {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// pthread_join returns once the thread has stopped running, but the kernel lists it until
// its exit is through, which on a busy machine (many processes starting and ending) can
// come well after: the count is taken once it reaches `expected`, or at `limit`.
inline std::size_t thread_count_reaching(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

}  // namespace trelvo::test
