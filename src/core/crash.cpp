// The crash report. Everything the handler needs (paths, the list of loaded objects, the
// report buffer, the thread's name, stack bounds and alternate stack) is prepared before a
// fault, so the handler itself only formats into static buffers and calls write(2).
#include "core/crash.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/files.h"
#include "core/home.h"
#include "core/thread.h"

namespace trelvo {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kScanSlots = 256;
constexpr int kScanEntries = 24;
constexpr std::uintptr_t kSmallValue = 65536;

// ---- loaded objects, listed ahead of time --------------------------------------------

constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kMaxSegments = 2048;

struct ModuleEntry {
  char name[128];
  std::uintptr_t base;
};
struct SegmentEntry {
  std::uintptr_t lo, hi;
  std::uint32_t module;
};
struct ModuleTable {
  std::size_t modules = 0, segments = 0;
  ModuleEntry module[kMaxModules];
  SegmentEntry segment[kMaxSegments];
};

// Two tables: a refresh fills the one the handler is not reading, then switches.
ModuleTable g_tables[2];
std::atomic<const ModuleTable*> g_modules{nullptr};
std::mutex g_refresh_mu;
char g_exe_name[128];

void copy_name(char* dst, std::size_t cap, const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  std::size_t n = std::strlen(name);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, name, n);
  dst[n] = '\0';
}

int add_module(dl_phdr_info* info, std::size_t, void* data) {
  auto* t = static_cast<ModuleTable*>(data);
  if (t->modules == kMaxModules) return 1;
  std::uintptr_t lowest = UINTPTR_MAX;
  const std::size_t first_segment = t->segments;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0 || t->segments == kMaxSegments) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    t->segment[t->segments++] = {lo, lo + ph.p_memsz, static_cast<std::uint32_t>(t->modules)};
    if (lo < lowest) lowest = lo;
  }
  if (t->segments == first_segment) return 0;
  ModuleEntry& m = t->module[t->modules++];
  // The base is where the object's first segment (its ELF header) is mapped, so an offset
  // is the address the object's own tools use.
  m.base = lowest & ~std::uintptr_t{0xfff};
  const char* path = info->dlpi_name;
  copy_name(m.name, sizeof m.name, path && *path ? path : g_exe_name);
  return 0;
}

const ModuleEntry* find_module(const ModuleTable* t, std::uintptr_t addr) {
  if (!t) return nullptr;
  for (std::size_t i = 0; i < t->segments; ++i)
    if (addr >= t->segment[i].lo && addr < t->segment[i].hi) return &t->module[t->segment[i].module];
  return nullptr;
}

// ---- formatting into a fixed buffer -------------------------------------------------

struct Out {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;

  void ch(char c) {
    if (len < cap) buf[len++] = c;
  }
  void put(const char* s) {
    while (*s) ch(*s++);
  }
  void hex(std::uint64_t v, int width = 0) {
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v);
    for (int i = n; i < width; ++i) ch('0');
    while (n) ch(tmp[--n]);
  }
  void dec(long long v) {
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (v < 0) ch('-');
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    while (n) ch(tmp[--n]);
  }
  void dec2(long v) {
    ch(static_cast<char>('0' + v / 10 % 10));
    ch(static_cast<char>('0' + v % 10));
  }
};

// "YYYY-MM-DD HH:MM:SS" and Z, as utc_now_text writes it, without allocating.
void put_utc_now(Out& o) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
  long long z = secs / 86400 + 719468;  // days since 0000-03-01
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  const long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yoe + era * 400 + (month <= 2);
  const long sod = static_cast<long>(secs % 86400);
  o.dec(year);
  o.ch('-');
  o.dec2(month);
  o.ch('-');
  o.dec2(day);
  o.ch(' ');
  o.dec2(sod / 3600);
  o.ch(':');
  o.dec2(sod / 60 % 60);
  o.ch(':');
  o.dec2(sod % 60);
  o.ch('Z');
}

// Returns false when the address lies in no loaded object.
bool put_code_address(Out& o, std::uintptr_t addr) {
  const ModuleEntry* m = find_module(g_modules.load(std::memory_order_acquire), addr);
  if (!m) {
    o.ch('?');
    return false;
  }
  o.put(m->name);
  o.put("+0x");
  o.hex(addr - m->base);
  return true;
}

// A pipe through which a slot of unknown readability is copied: the kernel answers a write
// from an unmapped address with EFAULT instead of a fault (a cross-process read would do the
// same but is refused inside many containers).
int g_probe[2] = {-1, -1};

// One stack slot, read only inside the thread's stack; with unknown bounds it goes through
// the probe pipe.
bool read_slot(const CrashFacts& f, std::uintptr_t addr, std::uint64_t& value) {
  if (f.stack_hi != 0) {
    if (addr < f.stack_lo || addr > f.stack_hi - 8) return false;
    std::memcpy(&value, reinterpret_cast<const void*>(addr), 8);
    return true;
  }
  if (g_probe[1] < 0 || ::write(g_probe[1], reinterpret_cast<const void*>(addr), 8) != 8) return false;
  return ::read(g_probe[0], &value, 8) == 8;
}

void put_stack_scan(Out& o, const CrashFacts& f) {
  int entries = 0;
  for (int i = 0; i < kScanSlots && entries < kScanEntries; ++i) {
    const std::uintptr_t offset = static_cast<std::uintptr_t>(i) * 8;
    if (f.rsp > UINTPTR_MAX - offset - 8) break;
    std::uint64_t value = 0;
    if (!read_slot(f, f.rsp + offset, value) || value <= kSmallValue) continue;
    if (!find_module(g_modules.load(std::memory_order_acquire), value)) continue;
    o.put("  [rsp+0x");
    o.hex(offset);
    o.put("] 0x");
    o.hex(value);
    o.put(" = ");
    put_code_address(o, value);
    o.ch('\n');
    ++entries;
  }
}

void put_thread_name(Out& o, const char* name) {
  if (!name) {
    o.put("None");
    return;
  }
  o.put("Some(\"");
  for (const char* p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') o.ch('\\');
    o.ch(*p);
  }
  o.put("\")");
}

// ---- the handler's prepared state ---------------------------------------------------

// Where the report and the log line go: the held home folder's descriptor and the bare
// names (see folder_entry), and who gets a report root creates.
struct PreparedFile {
  int dir = -1;
  char name[4096] = {};
  long owner_uid = -1;
  long owner_gid = -1;
};
PreparedFile g_crash_file, g_log_file;
char g_report[16384];
char g_log_line[256];

void prepare(PreparedFile& f, const std::filesystem::path& path) {
  const FolderEntry e = folder_entry(path);
  if (e.name.size() >= sizeof f.name) return;
  std::memcpy(f.name, e.name.c_str(), e.name.size() + 1);
  f.dir = e.dir;
  f.owner_uid = e.owner_uid;
  f.owner_gid = e.owner_gid;
}

void write_fully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Never through a link, never into a FIFO or device someone planted in its place.
int open_regular(const PreparedFile& f, int flags) {
  if (!f.name[0]) return -1;
  const int fd = ::openat(f.dir, f.name, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_report(const char* text, std::size_t n) {
  const int fd = open_regular(g_crash_file, O_CREAT | O_TRUNC);
  if (fd < 0) return;
  if (g_crash_file.owner_uid >= 0)
    (void)::fchown(fd, static_cast<uid_t>(g_crash_file.owner_uid), static_cast<gid_t>(g_crash_file.owner_gid));
  write_fully(fd, text, n);
  ::close(fd);
}

// The logger takes locks and allocates, so the handler appends its line itself, in the
// logger's line form.
void log_crash_line() {
  Out o{g_log_line, sizeof g_log_line};
  put_utc_now(o);
  o.put(" ERROR native crash, details in crash.txt\n");
  const int fd = open_regular(g_log_file, O_APPEND);
  if (fd < 0) return;
  write_fully(fd, g_log_line, o.len);
  ::close(fd);
}

long current_tid() { return ::syscall(SYS_gettid); }

// With the default action back, the raised signal ends the process as soon as the handler
// returns (it stays blocked until then).
void raise_default(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_tid(), sig);
}

CrashFacts facts_of(int sig, const siginfo_t* info, const void* uc_raw) {
  CrashFacts f;
  f.sig = sig;
#if defined(__x86_64__)
  if (!info || !uc_raw) return f;
  const auto* uc = static_cast<const ucontext_t*>(uc_raw);
  f.details = true;
  f.si_code = info->si_code;
  f.fault_addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  f.rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  f.rsp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  f.rbp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  const ThreadCrashInfo& t = this_thread_crash_info();
  f.thread_name = t.name[0] ? t.name : nullptr;
  f.stack_lo = t.stack_lo;
  f.stack_hi = t.stack_hi;
#else
  (void)info;
  (void)uc_raw;
#endif
  return f;
}

}  // namespace

std::size_t format_crash_report(const CrashFacts& f, char* buf, std::size_t cap) {
  Out o{buf, cap};
  o.put("Trelvo ");
  o.put(kProgramVersion);
  o.put(" crashed (");
  put_utc_now(o);
  o.put(")\n");
  if (!f.details) {
    o.put("no exception details\n");
    return o.len;
  }
  o.put("exception 0x");
  o.hex(static_cast<std::uint32_t>(f.sig), 8);
  o.put(" at 0x");
  o.hex(f.rip);
  o.put(" = ");
  put_code_address(o, f.rip);
  // A fault the kernel raised carries its address; a signal someone sent carries none.
  o.put("\nexception info: [");
  o.dec(f.si_code);
  if (f.si_code > 0) {
    o.put(", ");
    o.dec(static_cast<long long>(f.fault_addr));
  }
  o.put("]\nthread: ");
  put_thread_name(o, f.thread_name);
  o.put("\nRIP 0x");
  o.hex(f.rip);
  o.put("  RSP 0x");
  o.hex(f.rsp);
  o.put("  RBP 0x");
  o.hex(f.rbp);
  o.put("\nstack scan (values that point into a module):\n");
  put_stack_scan(o, f);
  return o.len;
}

std::string describe_code_address(std::uintptr_t addr) {
  char buf[192];
  Out o{buf, sizeof buf};
  put_code_address(o, addr);
  return std::string(buf, o.len);
}

void refresh_crash_modules() {
  std::lock_guard lock(g_refresh_mu);
  if (!g_exe_name[0]) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    copy_name(g_exe_name, sizeof g_exe_name, exe);
  }
  if (g_probe[0] < 0 && ::pipe2(g_probe, O_CLOEXEC | O_NONBLOCK) != 0) g_probe[0] = g_probe[1] = -1;
  ModuleTable* next = g_modules.load() == &g_tables[0] ? &g_tables[1] : &g_tables[0];
  next->modules = next->segments = 0;
  dl_iterate_phdr(add_module, next);
  g_modules.store(next, std::memory_order_release);
}

// A second fault inside the handler is blocked (every crash signal is in the mask), and
// the kernel ends the process for a blocked fault. A fault on another thread meanwhile waits
// for the first report, which ends the process.
void crash_filter(int sig, siginfo_t* info, void* ucontext) {
  static std::atomic<long> owner{0};
  long expected = 0;
  const long tid = current_tid();
  if (!owner.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      for (int i = 0; i < 100; ++i) {
        timespec pause{0, 50'000'000};
        nanosleep(&pause, nullptr);
      }
    }
    raise_default(sig);
    return;
  }
  const CrashFacts facts = facts_of(sig, info, ucontext);
  const std::size_t n = format_crash_report(facts, g_report, sizeof g_report);
  write_report(g_report, n);
  log_crash_line();
  raise_default(sig);
}

void install_crash_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::filesystem::path& home = home_dir();
    prepare(g_crash_file, home / "crash.txt");
    prepare(g_log_file, home / "trelvo.log");
    refresh_crash_modules();
    if (current_tid() == ::getpid()) new ThreadSetup("main");  // for the whole process
  });
  struct sigaction sa {};
  sa.sa_sigaction = crash_filter;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kCrashSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kCrashSignals) ::sigaction(s, &sa, nullptr);
}

}  // namespace trelvo
