#include "core/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "core/files.h"
#include "core/home.h"
#include "core/log_sink.h"
#include "core/text.h"

namespace trelvo {

namespace {

constexpr std::size_t kRingLines = 400;
constexpr off_t kRotateBytes = 2 * 1024 * 1024;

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

class FileLogger final : public LogSink {
 public:
  explicit FileLogger(std::filesystem::path path) : path_(std::move(path)) { fd_ = open_log(); }

  void record(Level level, std::string_view target, std::string_view message) override {
    if (!log_enabled(level, target)) return;
    std::string line = fmt::format("{} {:5} {}", utc_now_text(), level_name(level), message);
    {
      std::lock_guard lock(ring_mu_);
      if (ring_.size() >= kRingLines) ring_.pop_front();
      ring_.push_back(line);
    }
    std::lock_guard lock(file_mu_);
    if (fd_ < 0) return;
    line.push_back('\n');
    write_all(fd_, line);
    rotate_if_large();
  }

  void flush() { std::lock_guard lock(file_mu_); }

  std::vector<std::string> snapshot(std::size_t count) {
    std::lock_guard lock(ring_mu_);
    std::size_t first = ring_.size() > count ? ring_.size() - count : 0;
    return {ring_.begin() + static_cast<std::ptrdiff_t>(first), ring_.end()};
  }

 private:
  int open_log() { return open_user_file(path_, O_WRONLY | O_APPEND | O_CREAT); }

  // Several processes append to one log. Rotation happens under an exclusive lock
  // on the file, and only when the path still names the file we hold: a process
  // whose file was already rotated by another just reopens, and never moves the
  // fresh log over the rotated history.
  void rotate_if_large() {
    struct stat mine {};
    if (fstat(fd_, &mine) != 0 || mine.st_size <= kRotateBytes) return;
    flock(fd_, LOCK_EX);
    struct stat cur {};
    bool same = ::stat(path_.c_str(), &cur) == 0 && cur.st_ino == mine.st_ino && cur.st_dev == mine.st_dev;
    if (same) {
      auto rotated = path_;
      rotated.replace_extension("log.1");
      ::rename(path_.c_str(), rotated.c_str());
    }
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = open_log();
  }

  std::filesystem::path path_;
  std::mutex file_mu_;
  int fd_ = -1;
  std::mutex ring_mu_;
  std::deque<std::string> ring_;
};

FileLogger* g_logger = nullptr;
std::once_flag g_once;

}  // namespace

bool log_enabled(Level level, std::string_view target) {
  if (level == Level::Error || level == Level::Warn || level == Level::Info) return true;
  return target.size() >= 6 && target.substr(0, 6) == "Trelvo";
}

void install_logger() {
  std::call_once(g_once, [] {
    g_logger = new FileLogger(home_dir() / "trelvo.log");  // lives until the process ends
    set_log_sink(g_logger);
  });
}

void log_flush() {
  if (g_logger) g_logger->flush();
}

std::vector<std::string> log_lines_snapshot(std::size_t count) {
  return g_logger ? g_logger->snapshot(count) : std::vector<std::string>{};
}

}  // namespace trelvo
