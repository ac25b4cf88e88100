/*
 * Prepares the calling thread for crash reporting by filling a thread-local record and giving
 * signals a stack of their own. The record comes first, so it stands even when the constructor
 * returns early because an alternate stack exists or cannot be made. Both belong to the current
 * thread, so a ThreadSetup must end on the thread that created it.
 */
#include "core/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace trelvo {

namespace {

// initial-exec: reading it from a signal handler never allocates.
constinit thread_local ThreadCrashInfo t_info __attribute__((tls_model("initial-exec")));

// On Linux the first thread's id equals the process id.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void record_stack_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
    t_info.stack_lo = reinterpret_cast<std::uintptr_t>(addr);
    t_info.stack_hi = t_info.stack_lo + size;
  }
  pthread_attr_destroy(&attr);
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

const ThreadCrashInfo& this_thread_crash_info() noexcept { return t_info; }

ThreadSetup::ThreadSetup(std::string_view name) {
  // Leaves room for the terminating zero: a name of 20 bytes keeps its first 15.
  const std::size_t n = std::min(name.size(), sizeof t_info.name - 1);
  std::memcpy(t_info.name, name.data(), n);
  t_info.name[n] = '\0';
  if (!is_main_thread()) pthread_setname_np(pthread_self(), t_info.name);
  record_stack_bounds();

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // already has one
  // The lowest page stays inaccessible, so a handler that overran it faults at once.
  const std::size_t page = page_size();
  const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)) * 4);
  void* base = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  ::mprotect(base, page, PROT_NONE);
  stack_t ss{};
  // Stacks grow downwards here, so the usable part starts just above the protected page.
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size + page);
    return;
  }
  alt_stack_ = base;
  alt_size_ = size + page;
}

ThreadSetup::~ThreadSetup() {
  // Null when the constructor installed nothing; a stack that someone else set up is left alone.
  // Switching off comes before unmapping, or a signal could arrive on freed memory.
  if (alt_stack_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    ::munmap(alt_stack_, alt_size_);
  }
  t_info = ThreadCrashInfo{};
}

}  // namespace trelvo
