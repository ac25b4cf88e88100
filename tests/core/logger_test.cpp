/*
 * Checks the log from the form of a line to the files on disk: which records are kept, rotation,
 * the in-memory ring and who owns the files. Most tests write through a FileLogger in a temporary
 * folder, then compare the file, read back with lines_of, or the ring's lines_snapshot with
 * expected text. Work that needs a second process or changes process-wide state runs in a forked
 * child, which reports through its exit status and the files it leaves.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/home.h"
#include "core/store.h"
#include "core/temp_dir.h"
#include "core/text.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Line feeds are dropped and an empty file gives an empty list, the same shape as lines_snapshot,
// so the two can be compared directly.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The prefix takes 27 characters: 20 for the UTC time, a space, 5 for the padded level and a
// space. The length check keeps substr from throwing on a shorter line.
std::string message_of(const std::string& line) { return line.size() > 27 ? line.substr(27) : ""; }

TEST(UtcText, Form) {
  using namespace std::chrono;
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {-86400 * 400, "1970-01-01 00:00:00Z"},
      {1714554187, "2024-05-01 09:03:07Z"},
      {951868799, "2000-02-29 23:59:59Z"},
      {4102444800, "2100-01-01 00:00:00Z"},
  };
  // The extra 999 ms must be cut off, not rounded up: 23:59:59.999 stays on 29 February. A time
  // 400 days before 1970 is shown as the epoch.
  for (const auto& c : cases)
    EXPECT_EQ(utc_text(system_clock::time_point(seconds(c.seconds)) + milliseconds(999)), c.text) << c.seconds;
  EXPECT_TRUE(std::regex_match(utc_now_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)")));
}

TEST(HexLower, TwoDigitsPerByteHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x10, 0xFF, 0x09};
  EXPECT_EQ(hex_lower(bytes), "00ab10ff09");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(FileLogger, LineFormAndFilter) {
  TempDir t;
  auto log = FileLogger::open_log_file(t / "trelvo.log");
  // Error, Warn and Info pass for foreign targets too; Debug and Trace pass for `Trelvo` and the
  // names below it, but not for the shorter `Trelv`.
  struct Case {
    Level level;
    const char* target;
    bool written;
    const char* level_text;
  } cases[] = {
      {Level::Error, "hyper", true, "ERROR"},     {Level::Warn, "", true, "WARN "},
      {Level::Info, "rustls", true, "INFO "},     {Level::Debug, "Trelvo::engine", true, "DEBUG"},
      {Level::Debug, "Trelvo", true, "DEBUG"},    {Level::Debug, "Trelv", false, ""},
      {Level::Debug, "hyper::client", false, ""}, {Level::Trace, "Trelvo::x", true, "TRACE"},
      {Level::Trace, "other", false, ""},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    // A dropped record uses up a number too, so the file should hold messages 0 to 4 and 7; a
    // wrong choice shows in the text, not just in the count.
    std::string msg = "message " + std::to_string(n++);
    log->log_record(c.level, c.target, msg);
    EXPECT_EQ(log_enabled(c.level, c.target), c.written) << c.target;
    if (c.written) expected.push_back(std::string(c.level_text) + " " + msg);
  }
  const auto lines = lines_of(t / "trelvo.log");
  ASSERT_EQ(lines.size(), expected.size());
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) message \d+)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
    EXPECT_EQ(lines[i].substr(21), expected[i]);
  }
  EXPECT_EQ(log->lines_snapshot(100), lines) << "the ring holds the same lines without line feeds";
}

// Whatever a record's text holds, it stays one line: a forged second line is not possible.
TEST(FileLogger, EveryRecordIsOneLine) {
  TempDir t;
  auto log = FileLogger::open_log_file(t / "trelvo.log");
  // The NUL row spells out its length of 15, or the string would end at the NUL. A backslash
  // already in the text is not escaped, so a written \n can stand for a line feed or for those two
  // characters.
  const struct {
    std::string text, written;
  } cases[] = {
      {"a\n2026-01-01 00:00:00Z INFO  id", "a\\n2026-01-01 00:00:00Z INFO  id"},
      {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
      {std::string("nul\0 esc\x1b bell\a", 15), "nul\\x00 esc\\x1b bell\\x07"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
  };
  for (const auto& c : cases) log->log_record(Level::Info, "Trelvo", c.text);
  const auto lines = lines_of(t / "trelvo.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(27), cases[i].written);
}

TEST(FileLogger, RingKeepsTheLast400) {
  TempDir t;
  auto log = FileLogger::open_log_file(t / "trelvo.log");
  EXPECT_TRUE(log->lines_snapshot(60).empty());
  // One record more than the ring holds, so record 1 falls out: the last 60 run from 342 to 401,
  // and the full ring starts at 2.
  for (int i = 1; i <= 401; ++i) log->log_record(Level::Info, "Trelvo", std::to_string(i));
  auto last = log->lines_snapshot(60);
  ASSERT_EQ(last.size(), 60u);
  EXPECT_EQ(message_of(last.front()), "342");
  EXPECT_EQ(message_of(last.back()), "401");
  auto all = log->lines_snapshot(1000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(message_of(all.front()), "2");
  EXPECT_TRUE(log_lines_snapshot(10).empty()) << "no process logger installed here";
}

TEST(FileLogger, RotatesPastTwoMebibytes) {
  TempDir t;
  auto log = FileLogger::open_log_file(t / "trelvo.log");
  // With a four-digit number a record takes 27 + 4 + 1 + 1000 + 1 = 1033 bytes, so the one that
  // crosses the limit overshoots it by less than the 1100 allowed below.
  const std::string filler(1000, 'x');
  int i = 0;
  while (!fs::exists(t / "trelvo.log.1")) log->log_record(Level::Info, "Trelvo", std::to_string(++i) + " " + filler);
  EXPECT_GT(fs::file_size(t / "trelvo.log.1"), static_cast<std::uintmax_t>(kLogRotateBytes));
  EXPECT_LT(fs::file_size(t / "trelvo.log.1"), static_cast<std::uintmax_t>(kLogRotateBytes) + 1100);
  EXPECT_EQ(message_of(lines_of(t / "trelvo.log.1").back()), std::to_string(i) + " " + filler)
      << "the record that crossed the limit ends the rotated file";
  EXPECT_EQ(fs::file_size(t / "trelvo.log"), 0u) << "a fresh log is opened at once";
  log->log_record(Level::Info, "Trelvo", "next");
  ASSERT_EQ(lines_of(t / "trelvo.log").size(), 1u);
  EXPECT_EQ(message_of(lines_of(t / "trelvo.log")[0]), "next");
}

// Two processes append to one log past the limit: the rotated history keeps every
// line, none is torn, and nothing is lost.
TEST(FileLogger, TwoProcessesRotatingKeepTheHistory) {
  TempDir t;
  const fs::path path = t / "trelvo.log";
  constexpr int kLines = 7000;  // two writers of ~230-byte lines: about 3 MiB in all
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Opened after the fork, so the two writers share no logger object or descriptor and have to
      // get along as separate processes.
      auto log = FileLogger::open_log_file(path);
      const std::string filler(200, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) log->log_record(Level::Info, "Trelvo", fmt::format("w{} {} {}", w, i, filler));
      // _exit skips destructors, among them that of the child's copy of `t`, and keeps the child
      // out of the remaining tests.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::set<int>> seen(2);
  int torn = 0;
  // About 3 MiB against a limit of 2 MiB means a single rotation, so these two files should hold
  // the full output. A larger kLines could rotate again and upset the count.
  for (const auto& file : {path.string() + ".1", path.string()}) {
    for (const auto& line : lines_of(file)) {
      int w = -1, i = -1;
      char fill[256] = {};
      // The filler letter belongs to one writer, so a line mixed from both fails the comparison
      // even when its numbers parse.
      if (std::sscanf(message_of(line).c_str(), "w%d %d %255s", &w, &i, fill) != 3 || w < 0 || w > 1 ||
          std::string(fill) != std::string(200, static_cast<char>('a' + w))) {
        ++torn;
        continue;
      }
      seen[w].insert(i);
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(seen[0].size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(seen[1].size(), static_cast<std::size_t>(kLines));
}

TEST(FileLogger, NoFileStillKeepsTheRing) {
  TempDir t;
  write_file(t / "target", "precious");
  fs::create_symlink(t / "target", t / "linked.log");
  // Opening a FIFO for writing can block until a reader comes, so this case also shows that the
  // logger does not hang.
  ASSERT_EQ(mkfifo((t / "fifo.log").c_str(), 0600), 0);
  write_file(t / "a-file", "");
  // The last two paths fail on their parents: one is a regular file, the other does not exist and
  // is not created.
  for (const fs::path& p : {t / "linked.log", t / "fifo.log", t / "a-file" / "trelvo.log", t / "no" / "such" / "x.log"}) {
    auto log = FileLogger::open_log_file(p);
    EXPECT_FALSE(log->has_file()) << p;
    log->log_record(Level::Warn, "Trelvo", "kept");
    EXPECT_EQ(log->lines_snapshot(5).size(), 1u);
  }
  EXPECT_EQ(read_file(t / "target"), "precious") << "a planted link is never followed";
}

// A root process (the worker) creating files in a user's folder gives them to the user.
TEST(UserFiles, RootGivesCreatedFilesToTheFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create files for another user";
  TempDir t;
  const uid_t user = 4242;
  ASSERT_EQ(chown(t.path().c_str(), user, user), 0);
  auto log = FileLogger::open_log_file(t / "trelvo.log");
  log->log_record(Level::Info, "Trelvo", "x");
  ASSERT_TRUE(write_file_atomic(t / "sub" / "doc.json", "{}").ok());
  ASSERT_TRUE(make_private_dirs(t / "a" / "b"));
  for (const fs::path& p : {t / "trelvo.log", t / "sub", t / "sub" / "doc.json", t / "a", t / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user) << p;
  }
  // An existing file keeps its owner.
  write_file(t / "mine.log", "");
  // An owner that is neither root nor the folder's, so a change to either would show.
  ASSERT_EQ(chown((t / "mine.log").c_str(), 7, 7), 0);
  auto other = FileLogger::open_log_file(t / "mine.log");
  struct stat st {};
  ASSERT_EQ(::stat((t / "mine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 7u);
}

TEST(InstallLogger, WritesToTheHomeFolderOfTheProcess) {
  TempDir t;
  // Done in a child because the environment and the installed logger belong to the whole process
  // and would spill over into other tests.
  pid_t pid = fork();
  if (pid == 0) {
    // Has to come before install_logger, which takes the place of the log from it.
    setenv("TRELVOHQ_HOME", (t / "home").c_str(), 1);
    install_logger();
    install_logger();  // a second install changes nothing
    log_info("Trelvo", "started in {}", home_dir().string());
    log_debug("Trelvo::engine", "debug kept");
    log_debug("hyper", "debug dropped");
    log_flush();
    auto snap = log_lines_snapshot(60);
    // A gtest failure in the child would not reach the parent, so the verdict travels as the exit
    // status.
    _exit(snap.size() == 2 && message_of(snap[1]) == "debug kept" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto lines = lines_of(t / "home" / "trelvo.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(21), "INFO  started in " + (t / "home").string());
  EXPECT_EQ(lines[1].substr(21), "DEBUG debug kept");
  struct stat st {};
  ASSERT_EQ(::stat((t / "home" / "trelvo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace trelvo
