#pragma once
// An injectable monotonic clock, so rules that wait minutes can be tested without waiting.
#include <atomic>
#include <chrono>
#include <memory>

namespace trelvo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<long long> ns_{1'000'000'000'000LL};
};

std::shared_ptr<const Clock> system_clock();

}  // namespace trelvo
