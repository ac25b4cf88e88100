#pragma once
// A private home folder for one test program and a capture of its log records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/home.h"
#include "core/log_sink.h"

namespace trelvo::testing {

struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class CapturedLog : public LogSink {
 public:
  static CapturedLog& get() {
    static CapturedLog log;
    static std::once_flag once;
    std::call_once(once, [] { set_log_sink(&log); });
    return log;
  }
  void record(Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<LogRecord> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Sets TRELVOHQ_HOME to a fresh folder before anything settles the home folder.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/trelvo-home-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TRELVOHQ_HOME", (root_ / "home").c_str(), 1);
    CapturedLog::get();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a shell command; its standard output, and its exit status in `status` (-1 if it did not exit).
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace trelvo::testing
