/*
 * Checks the crash report from two sides. The first tests fill a CrashFacts by hand, format it
 * inside the test process and compare the text, so addresses and stack contents are under their
 * control. The later ones run trelvo or crash_child in a temporary home, let it die, and read
 * crash.txt, the log and the ending signal from there. The in-process tests that expect module
 * names call refresh_crash_modules before they format anything. Both sides share the patterns and
 * line helpers below, so a change to the report's layout shows up in both.
 */
#include "core/crash.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "app/app_run.h"

namespace trelvo {
namespace {

using test::AppHome;
using test::lines_of;

// The version is spelled out here, so a new version number needs this pattern changed too. The
// tests use regex_match, which must cover the whole line: trailing text fails.
const std::regex kHeader(R"(Trelvo 0\.1\.0 crashed \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ\))");
// Group 1 is RSP, which the broken-stack test compares with the value the child printed.
const std::regex kRegisters(R"(RIP 0x[0-9A-F]+  RSP 0x([0-9A-F]+)  RBP 0x[0-9A-F]+)");
// Group 1 is the slot's offset from RSP in hex, group 2 the object name. The name is matched
// greedily up to the last "+0x", so a name that contains a plus sign stays whole.
const std::regex kScanEntry(R"(  \[rsp\+0x([0-9A-F]+)\] 0x[0-9A-F]+ = (.+)\+0x[0-9A-F]+)");

std::string report(const CrashFacts& facts) {
  char buf[16384];
  // The returned length bounds the string, so the text needs no terminating NUL.
  return std::string(buf, format_crash_report(facts, buf, sizeof buf));
}

std::vector<std::string> scan_entries(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text))
    if (line.rfind("  [rsp+", 0) == 0) out.push_back(line);
  return out;
}

std::string exe_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

void a_function_of_ours() {}

TEST(CrashReport, LinesFromTheFaultFacts) {
  refresh_crash_modules();
  CrashFacts f;
  f.details = true;
  f.sig = SIGSEGV;
  // With fault address 0x150, which is 336 in decimal, this code gives the info line "[1, 336]";
  // SIGSEGV is 11, printed as 0x0000000B.
  f.si_code = 1;
  f.fault_addr = 0x150;
  f.rip = 0x150;
  f.rsp = 0x7FF0;
  f.rbp = 0xABC;
  f.thread_name = "engine";
  const auto lines = lines_of(report(f));
  ASSERT_EQ(lines.size(), 6u);  // RSP 0x7FF0 is unreadable: no scan entries
  EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
  EXPECT_EQ(lines[1], "exception 0x0000000B at 0x150 = ?");
  EXPECT_EQ(lines[2], "exception info: [1, 336]");
  EXPECT_EQ(lines[3], "thread: Some(\"engine\")");
  EXPECT_EQ(lines[4], "RIP 0x150  RSP 0x7FF0  RBP 0xABC");
  EXPECT_EQ(lines[5], "stack scan (values that point into a module):");

  // A signal that was sent, not raised by a fault, carries no address; an unnamed thread.
  f.sig = SIGABRT;
  // Negative codes mark signals sent by a process; -6 is what abort() produces on Linux. The
  // addresses stay set from above, yet the info line must shrink to the code alone.
  f.si_code = -6;
  f.thread_name = nullptr;
  const auto sent = lines_of(report(f));
  EXPECT_EQ(sent[1], "exception 0x00000006 at 0x150 = ?");
  EXPECT_EQ(sent[2], "exception info: [-6]");
  EXPECT_EQ(sent[3], "thread: None");

  const auto bare = lines_of(report(CrashFacts{}));
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1], "no exception details");
}

TEST(CrashReport, DescribesAddressesByObjectAndOffset) {
  refresh_crash_modules();
  const auto ours = reinterpret_cast<std::uintptr_t>(&a_function_of_ours);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(ours), &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // The offset is counted from the object's load base, so the expected text holds wherever the
  // loader put the program.
  EXPECT_EQ(describe_code_address(ours), fmt::format("{}+0x{:X}", exe_name(), ours - base));
  // Only the start of the name is compared, because a version suffix such as ".6" may follow.
  EXPECT_EQ(describe_code_address(reinterpret_cast<std::uintptr_t>(&::write)).rfind("libc.so", 0), 0u);
  EXPECT_EQ(describe_code_address(0x150), "?");
  EXPECT_EQ(describe_code_address(0), "?");
}

// Slots hold, in turn, an address inside the test program, a small value and a value in no
// object: only the first kind is listed, at most 24, by rising offset, and only slots inside
// the stack bounds are read.
TEST(CrashReport, StackScanKeepsToModuleAddressesAndStackBounds) {
  refresh_crash_modules();
  const auto ours = reinterpret_cast<std::uintptr_t>(&a_function_of_ours);
  std::vector<std::uint64_t> stack(300);
  // Slot 0 holds ours, slot 1 holds 65536, slot 2 a value above 2^62, slot 3 ours + 3, and so on.
  // That makes 100 listable slots out of 300, well over the limit of 24.
  for (std::size_t i = 0; i < stack.size(); ++i)
    stack[i] = i % 3 == 0 ? ours + i : i % 3 == 1 ? 65536 : (std::uint64_t{1} << 62) + i;
  CrashFacts f;
  f.details = true;
  f.rsp = reinterpret_cast<std::uintptr_t>(stack.data());
  f.stack_lo = f.rsp;
  f.stack_hi = f.rsp + stack.size() * 8;
  auto entries = scan_entries(report(f));
  ASSERT_EQ(entries.size(), 24u);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entries[k], m, kScanEntry)) << entries[k];
    // Listed slots are three apart and 8 bytes each, so entry 2 is slot 6 at offset 48, written
    // 0x30.
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), k * 24);
    EXPECT_EQ(m[2], exe_name());
  }

  f.stack_hi = f.rsp + 10 * 8;  // slots 0 to 9: module values at 0, 3, 6 and 9
  EXPECT_EQ(scan_entries(report(f)).size(), 4u);
  f.stack_lo = f.rsp + 8;       // RSP itself below the stack: its slot is not read
  EXPECT_EQ(scan_entries(report(f)).size(), 3u);
}

// Without known bounds each slot is copied through the kernel: the two readable slots before an
// inaccessible page are listed and the scan does not fault on the page after them.
TEST(CrashReport, StackScanWithoutBoundsStopsAtUnmappedMemory) {
  refresh_crash_modules();
  const long page = sysconf(_SC_PAGESIZE);
  auto* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // Sixteen bytes leave room for exactly two slots; a third read would start on the inaccessible
  // page.
  auto* slots = reinterpret_cast<std::uint64_t*>(base + page - 16);
  slots[0] = slots[1] = reinterpret_cast<std::uintptr_t>(&a_function_of_ours);
  // stack_lo and stack_hi keep their defaults, which is what selects the scan without bounds.
  CrashFacts f;
  f.details = true;
  f.rsp = reinterpret_cast<std::uintptr_t>(slots);
  EXPECT_EQ(scan_entries(report(f)).size(), 2u);
  munmap(base, 2 * page);
}

struct Crash {
  test::Ended ended;
  std::vector<std::string> lines;
};

// `trelvo --crash-test` calls the code address 0x150 on the main thread. An earlier, longer
// report is replaced entirely.
TEST(CrashReport, CrashTestSwitchWritesTheReportAndDiesOfTheSignal) {
  AppHome home;
  std::filesystem::create_directories(home.trelvo_home());
  // Any of this filler left behind the new report would fail the line checks below.
  test::spit(home.file("crash.txt"), std::string(40000, 'x'));
  const auto ended = home.trelvo({"--crash-test"});
  EXPECT_EQ(ended.signal, SIGSEGV) << ended.output;
  const auto lines = lines_of(test::slurp(home.file("crash.txt")));
  // Six fixed lines and at least one scan entry.
  ASSERT_GE(lines.size(), 7u) << test::slurp(home.file("crash.txt"));
  EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
  EXPECT_EQ(lines[1], "exception 0x0000000B at 0x150 = ?");
  EXPECT_EQ(lines[2], "exception info: [1, 336]");
  EXPECT_EQ(lines[3], "thread: Some(\"main\")");
  EXPECT_TRUE(std::regex_match(lines[4], kRegisters)) << lines[4];
  // The two trailing spaces keep a longer address such as 0x1500 from passing.
  EXPECT_EQ(lines[4].rfind("RIP 0x150  ", 0), 0u);
  EXPECT_EQ(lines[5], "stack scan (values that point into a module):");
  // One entry naming trelvo is enough, since a real stack also holds addresses inside shared
  // libraries.
  bool names_trelvo = false;
  for (std::size_t i = 6; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kScanEntry)) << lines[i];
    names_trelvo |= m[2] == "trelvo";
  }
  EXPECT_TRUE(names_trelvo);
  EXPECT_LE(lines.size(), 6u + 24u);
  EXPECT_NE(home.log().find(" ERROR native crash, details in crash.txt\n"), std::string::npos);
}

TEST(CrashReport, FaultOnANamedThreadWithABrokenStack) {
  AppHome home;
  const auto ended = home.run({std::string(TRELVO_BINARY_DIR) + "/tests/app/crash_child", "named-bad-stack"});
  EXPECT_EQ(ended.signal, SIGILL) << ended.output;
  const auto lines = lines_of(test::slurp(home.file("crash.txt")));
  // Exactly six lines means an empty scan: the two slots between RSP and the inaccessible page
  // come from a fresh anonymous mapping and are zero.
  ASSERT_EQ(lines.size(), 6u) << test::slurp(home.file("crash.txt"));
  EXPECT_EQ(lines[1].rfind("exception 0x00000004 at 0x", 0), 0u) << lines[1];
  // The fault address is the illegal instruction inside the child, so its offset depends on the
  // build and only the object name is checked.
  EXPECT_NE(lines[1].find(" = crash_child+0x"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[3], "thread: Some(\"tun-in\")");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, kRegisters)) << lines[4];
  // The child prints its new stack pointer and flushes before it faults, in the same uppercase hex
  // as the report, so the digits can be compared as text.
  EXPECT_NE(ended.output.find("rsp 0x" + m[1].str()), std::string::npos) << ended.output;
  EXPECT_EQ(lines[5], "stack scan (values that point into a module):");
}

TEST(CrashReport, AbortOnAnUnnamedThread) {
  AppHome home;
  const auto ended = home.run({std::string(TRELVO_BINARY_DIR) + "/tests/app/crash_child", "unnamed-abort"});
  EXPECT_EQ(ended.signal, SIGABRT) << ended.output;
  const auto lines = lines_of(test::slurp(home.file("crash.txt")));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1].rfind("exception 0x00000006 at 0x", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3], "thread: None");
  // This thread's stack is intact, so unlike the broken one it must yield entries.
  EXPECT_FALSE(scan_entries(test::slurp(home.file("crash.txt"))).empty());
}

// A root copy working in a user's folder holds that folder open, however its path is
// spelled: swapping it for a link to a root-only folder afterwards steers neither the log,
// nor a document, nor the crash report.
TEST(CrashReport, ARootCopyWritesIntoTheFolderItHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to work in a folder of another user";
  for (const char* spelling : {"{}/user", "{}/user/", "{}//user", "{}/./user", "{}/user/../user"}) {
    AppHome home;
    const auto folder = home.root() / "user", victim = home.root() / "victim";
    // The spelling is chosen at run time, so fmt::runtime is needed to bypass the compile-time
    // format check.
    const std::string given = fmt::format(fmt::runtime(spelling), home.root().string());
    SCOPED_TRACE(given);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(victim);
    ASSERT_EQ(::chown(folder.c_str(), test::kNobody, test::kNobody), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    test::RunOptions o;
    // The child stays root; PKEXEC_UID names the user it works for, and the home folder is given
    // in the spelling under test.
    o.env = {"TRELVOHQ_HOME=" + given, "PKEXEC_UID=" + std::to_string(test::kNobody)};
    // The order matters: crash_child reads the victim first, then the plainly spelled folder it
    // renames.
    const auto ended = home.run({std::string(TRELVO_BINARY_DIR) + "/tests/app/crash_child", "swap-then-crash",
                                 victim.string(), folder.string()}, o);
    EXPECT_EQ(ended.signal, SIGABRT) << ended.output;
    EXPECT_TRUE(std::filesystem::is_empty(victim)) << "written through the swapped-in link";
    // The child renamed the folder to this name before writing, so files that followed the held
    // folder are found here.
    const std::filesystem::path moved = folder.string() + ".moved";
    const std::string log = test::slurp(moved / "trelvo.log");
    EXPECT_NE(log.find(" INFO  after the swap\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ERROR native crash, details in crash.txt\n"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(moved / "doc.json"));
    struct stat st {};
    ASSERT_EQ(::stat((moved / "crash.txt").c_str(), &st), 0);
    // The writing process is root, so a report created without a change of owner would show uid 0.
    EXPECT_EQ(st.st_uid, test::kNobody) << "the report belongs to the user";
  }
}

}  // namespace
}  // namespace trelvo
