#pragma once
// The crash report: crash.txt in the home folder, written by the signal handler of a native
// fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), after which the signal's default action
// ends the process as it would have without us. The handler only formats into buffers
// prepared at install time and writes with write(2).
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelvo {

// The program's version, as start-up logs it and the crash report names it.
inline constexpr char kProgramVersion[] = "0.1.0";

// Stores home_dir()/crash.txt (only the first call does), lists the loaded objects, gives
// the calling thread (the main thread) its name "main" and an alternate signal stack, and
// installs crash_filter for the five signals.
void install_crash_handler();

// Lists the loaded objects again, for libraries loaded after the handler was installed.
void refresh_crash_modules();

// The handler: writes the report, logs one line, restores the default action and raises
// the signal again.
void crash_filter(int sig, siginfo_t* info, void* ucontext);

// "{file name}+0x{offset from the object's base}" for an address inside a loaded object,
// "?" for any other.
std::string describe_code_address(std::uintptr_t addr);

// What the report is made of. stack_lo/stack_hi bound the slots the scan may read; both 0:
// the bounds are unknown and each slot is copied through a system call that fails instead of
// faulting.
struct CrashFacts {
  bool details = false;  // false: there was no signal information or no context
  int sig = 0;
  int si_code = 0;
  std::uintptr_t fault_addr = 0;
  std::uintptr_t rip = 0, rsp = 0, rbp = 0;
  const char* thread_name = nullptr;  // none: an unnamed thread
  std::uintptr_t stack_lo = 0, stack_hi = 0;
};

// Writes the report into buf (async-signal-safe); returns its length, cut at cap.
std::size_t format_crash_report(const CrashFacts& facts, char* buf, std::size_t cap);

}  // namespace trelvo
