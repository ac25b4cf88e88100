// The monotonic clock of the test program, taken over from the C library (the program's own
// definition comes first for std::chrono::steady_clock and the rest).
#include "fast_clock.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

using Real = int (*)(clockid_t, timespec*);

Real real_clock() {
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

std::int64_t ns_of(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::atomic<long> g_speed{1};
std::atomic<std::int64_t> g_since{0}, g_offset{0};  // real instant the speed-up began; clock gained before it

std::int64_t real_now() {
  timespec t{};
  real_clock()(CLOCK_MONOTONIC, &t);
  return ns_of(t);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  const int r = real_clock()(id, ts);
  const long speed = g_speed.load();
  if (r != 0 || id != CLOCK_MONOTONIC) return r;
  const std::int64_t since = g_since.load();
  const std::int64_t now = ns_of(*ts) + g_offset.load() + (speed > 1 ? (ns_of(*ts) - since) * (speed - 1) : 0);
  ts->tv_sec = time_t(now / 1000000000);
  ts->tv_nsec = long(now % 1000000000);
  return r;
}

namespace trelvo::test {

FastClock::FastClock(long speed) {
  g_since = real_now();
  g_speed = speed;
}

// The clock keeps what it gained, so it never runs backwards.
FastClock::~FastClock() {
  const long speed = g_speed.exchange(1);
  g_offset += (real_now() - g_since.load()) * (speed - 1);
}

}  // namespace trelvo::test
