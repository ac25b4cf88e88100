/* Loaded into a real trelvo window (LD_PRELOAD): its monotonic clock runs TRELVO_TEST_SLOW_CLOCK
 * times slower than the real one from its first reading, so what lasts a few seconds on that
 * clock (the toast) lasts long enough to be seen on a loaded machine. Waits until an instant of
 * that clock wait until the same instant of the slow clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static int64_t g_start = -1, g_factor = 1;

static int64_t ns_of(const struct timespec* t) { return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec; }

static struct timespec spec_of(int64_t ns) {
  struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  return t;
}

static int real_clock(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) {
    real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const char* f = getenv("TRELVO_TEST_SLOW_CLOCK");
    if (f && atoi(f) > 1) g_factor = atoi(f);
  }
  return real(id, ts);
}

/* A slow-clock instant as the real clock's. */
static struct timespec real_instant(const struct timespec* slow) {
  return g_start < 0 ? *slow : spec_of(g_start + (ns_of(slow) - g_start) * g_factor);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int r = real_clock(id, ts);
  if (r != 0 || id != CLOCK_MONOTONIC || g_factor == 1) return r;
  int64_t now = ns_of(ts);
  if (g_start < 0) g_start = now;
  *ts = spec_of(g_start + (now - g_start) / g_factor);
  return r;
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t id, const struct timespec* at) {
  static int (*real)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  if (!real) real = (int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*))dlsym(RTLD_NEXT, "pthread_cond_clockwait");
  if (id != CLOCK_MONOTONIC || g_factor == 1) return real(c, m, id, at);
  struct timespec t = real_instant(at);
  return real(c, m, id, &t);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec* at, struct timespec* left) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (!real) real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
  if (id != CLOCK_MONOTONIC || !(flags & TIMER_ABSTIME) || g_factor == 1) return real(id, flags, at, left);
  struct timespec t = real_instant(at);
  return real(id, flags, &t, left);
}
