// A small program that installs the crash handler and then faults in the way its argument
// names, so the report of a fault on a thread can be checked without a test switch in the
// product.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/crash.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "core/logger.h"
#include "core/thread.h"

namespace {

// The stack pointer is moved to 16 bytes below an inaccessible page and an illegal
// instruction follows: the kernel can deliver the signal only on an alternate stack, and
// a scan that read past the thread's own stack would fault.
[[noreturn]] void illegal_with_bad_stack() {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* base = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::mprotect(base + page, page, PROT_NONE);
  char* sp = base + page - 16;
  std::printf("rsp 0x%lX\n", reinterpret_cast<unsigned long>(sp));
  std::fflush(stdout);
  asm volatile("mov %0, %%rsp\n\tud2" : : "r"(sp) : "memory");
  __builtin_unreachable();
}

// The folder (the home folder, as `folder` spells it plainly) is swapped for a link to
// `victim` after start-up, then a line is logged, a document written and the process
// crashes: all of it must land in the folder held open.
[[noreturn]] void crash_after_swap(const char* victim, const char* folder) {
  const std::filesystem::path home = trelvo::home_dir();
  std::filesystem::rename(folder, std::string(folder) + ".moved");
  std::filesystem::create_directory_symlink(victim, folder);
  trelvo::log_info("Trelvo", "after the swap");
  (void)trelvo::write_file_atomic(home / "doc.json", "{}");
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  trelvo::install_logger();
  trelvo::install_crash_handler();
  const char* how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "named-bad-stack") == 0) {
    trelvo::start_named_thread("tun-in", illegal_with_bad_stack).join();
  } else if (std::strcmp(how, "swap-then-crash") == 0 && argc > 3) {
    crash_after_swap(argv[2], argv[3]);
  } else if (std::strcmp(how, "unnamed-abort") == 0) {
    std::thread([] { std::abort(); }).join();
  }
  return 3;
}
