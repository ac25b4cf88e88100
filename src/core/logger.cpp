/*
 * Writes log lines to a file that several processes append to, and keeps the latest ones in
 * memory. A record is filtered and formatted once, stored in the ring under ring_mu_, then written
 * under file_mu_, and the two locks are never held together. Around each write the logger first
 * makes sure it holds the file the path names, and afterwards rotates it if it has grown too
 * large. follow_current_file and rotate_if_large rely on the caller holding file_mu_.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/home.h"
#include "core/text.h"

namespace trelvo {

namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Inode numbers repeat across file systems, so the device must match as well.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

FileLogger* g_logger = nullptr;
std::once_flag g_once;

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative; without the cast they would be
    // taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

std::string format_log_line(Level level, std::string_view message) {
  return fmt::format("{} {:5} {}", utc_now_text(), level_name(level), escape_log_text(message));
}

FileLogger::FileLogger(std::filesystem::path path) : path_(std::move(path)) {
  ring_.reserve(kLogRingLines);
  fd_ = open_log();
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileLogger> FileLogger::open_log_file(std::filesystem::path path) {
  return std::unique_ptr<FileLogger>(new FileLogger(std::move(path)));
}

int FileLogger::open_log() { return open_user_file(path_, O_WRONLY | O_APPEND | O_CREAT); }

void FileLogger::log_record(Level level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  std::string line = format_log_line(level, message);
  {
    std::lock_guard lock(ring_mu_);
    if (ring_.size() < kLogRingLines) {
      ring_.push_back(line);
    } else {
      ring_[ring_head_] = line;
      ring_head_ = (ring_head_ + 1) % kLogRingLines;
    }
  }
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return;
  follow_current_file();
  if (fd_ < 0) return;
  // Added before writing, so that line and newline go out in one call.
  line.push_back('\n');
  write_all(fd_, line);
  rotate_if_large();
}

// Another process may have rotated the log since our last line: write to the file
// the path names now, never into the rotated history (which a second rotation
// would delete).
void FileLogger::follow_current_file() {
  struct stat mine {}, cur {};
  if (fstat(fd_, &mine) != 0) return;
  if (stat_entry(path_, &cur) == 0 && same_file(mine, cur)) return;
  ::close(fd_);
  fd_ = open_log();
}

// Rotation happens under an exclusive lock on the file, and only while the path
// still names the file we hold: a process whose file another process rotated just
// reopens, and never moves the fresh log over the rotated history.
void FileLogger::rotate_if_large() {
  struct stat mine {};
  // Runs after each write, so the file passes the limit by its last line before it is rotated;
  // exactly 2 MiB stays.
  if (fstat(fd_, &mine) != 0 || mine.st_size <= kLogRotateBytes) return;
  flock(fd_, LOCK_EX);
  struct stat cur {};
  // Compared only after the lock is held, because another process may have rotated the file while
  // we waited.
  if (stat_entry(path_, &cur) == 0 && same_file(mine, cur)) {
    auto rotated = path_;
    rotated.replace_extension("log.1");
    (void)rename_entry(path_, rotated);
  }
  flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = open_log();
}

void FileLogger::flush() { std::lock_guard lock(file_mu_); }

bool FileLogger::has_file() {
  std::lock_guard lock(file_mu_);
  return fd_ >= 0;
}

std::vector<std::string> FileLogger::lines_snapshot(std::size_t count) {
  std::lock_guard lock(ring_mu_);
  const std::size_t n = std::min(count, ring_.size());
  std::vector<std::string> out;
  out.reserve(n);
  // ring_head_ stays 0 until the ring is full, so one formula serves both cases. After 401 lines
  // the head is 1, and a count of 2 reads slots 399 and 0, the newest last.
  for (std::size_t i = ring_.size() - n; i < ring_.size(); ++i) out.push_back(ring_[(ring_head_ + i) % ring_.size()]);
  return out;
}

// Errors, warnings and infos pass for any target; lower levels need a target starting with
// "Trelvo", such as "Trelvo::home".
bool log_enabled(Level level, std::string_view target) {
  if (level == Level::Error || level == Level::Warn || level == Level::Info) return true;
  return target.size() >= 6 && target.substr(0, 6) == "Trelvo";
}

void install_logger() {
  std::call_once(g_once, [] {
    g_logger = FileLogger::open_log_file(home_dir() / "trelvo.log").release();  // lives until the process ends
    set_log_sink(g_logger);
  });
  // Has to follow the registration above, since log_write drops records while there is no sink.
  for (const auto& note : take_home_notes()) log_warn("Trelvo::home", "{}", note);
}

void log_flush() {
  if (g_logger) g_logger->flush();
}

std::vector<std::string> log_lines_snapshot(std::size_t count) {
  return g_logger ? g_logger->lines_snapshot(count) : std::vector<std::string>{};
}

}  // namespace trelvo
