#pragma once
// While one lives, this test program's monotonic clock runs `speed` times as fast: a wait
// bounded by that clock ends after a fraction of its time, a wait for an event does not.
namespace trelvo::test {

class FastClock {
 public:
  explicit FastClock(long speed);
  ~FastClock();
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;
};

}  // namespace trelvo::test
