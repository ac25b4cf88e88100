#pragma once
// Registers one capturing logger for the whole test program, so tests can see
// which warnings an operation logged.
#include <mutex>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "core/log_sink.h"

namespace trelvo::test {

class CaptureLog final : public LogSink {
 public:
  void record(Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline CaptureLog& capture_log() {
  static CaptureLog* log = [] {
    auto* l = new CaptureLog;
    set_log_sink(l);
    return l;
  }();
  return *log;
}

}  // namespace trelvo::test
