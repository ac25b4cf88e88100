#pragma once
// The process-wide file logger: trelvo.log in the home folder, rotated to
// trelvo.log.1 past 2 MiB, the last 400 lines kept in memory for the support report.
// Several processes (window, worker, modes) append to the same file.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/log_sink.h"

namespace trelvo {

inline constexpr std::size_t kLogRingLines = 400;
inline constexpr long long kLogRotateBytes = 2 * 1024 * 1024;

class FileLogger final : public LogSink {
 public:
  // Opens the log for appending, creating it; on failure the logger keeps only its ring.
  static std::unique_ptr<FileLogger> open_log_file(std::filesystem::path path);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Filters, formats, keeps the line in the ring and appends it to the file.
  void log_record(Level level, std::string_view target, std::string_view message);
  void record(Level level, std::string_view target, std::string_view message) override {
    log_record(level, target, message);
  }
  // Lines go straight to the file, so there is nothing to write: waits for a writer.
  void flush();
  std::vector<std::string> lines_snapshot(std::size_t count);
  bool has_file();

 private:
  explicit FileLogger(std::filesystem::path path);
  int open_log();
  void follow_current_file();
  void rotate_if_large();

  std::filesystem::path path_;
  std::mutex file_mu_;
  int fd_ = -1;
  std::mutex ring_mu_;
  std::vector<std::string> ring_;  // circular, oldest at ring_head_
  std::size_t ring_head_ = 0;
};

// The text with every control character (CR, LF and the rest of C0) written as an escape
// (\n, \r, \t, \xHH), so that one record is always one line.
std::string escape_log_text(std::string_view text);

// "{time} {LEVEL:5} {message}", the form of every log line, the message escaped.
std::string format_log_line(Level level, std::string_view message);

// Installs the process's FileLogger on home_dir()/trelvo.log once.
void install_logger();
bool log_enabled(Level level, std::string_view target);
void log_flush();
// The last `count` lines, oldest first; empty before install_logger.
std::vector<std::string> log_lines_snapshot(std::size_t count);

}  // namespace trelvo
