/*
 * Writes a mode's messages straight to standard output and turns a duration in minutes into a
 * local clock time.
 */
#include "modes/announce.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/files.h"

namespace trelvo {

void announce_mode(std::string_view text) { (void)write_all(STDOUT_FILENO, std::string(text) + '\n'); }

std::string local_time_after(double minutes) {
  const std::time_t now = std::time(nullptr);
  // Beyond a century the date means nothing; it also keeps the sum in range.
  const double add = std::isfinite(minutes) ? std::clamp(minutes, 0.0, 100.0 * 366 * 24 * 60) * 60 : 0.0;
  const std::time_t end = now + static_cast<std::time_t>(add);
  std::tm a{}, b{};
  localtime_r(&now, &a);
  localtime_r(&end, &b);
  const std::string clock = fmt::format("{:02}:{:02}", b.tm_hour, b.tm_min);
  // The day of the year repeats every year, so the year must match too.
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return clock;
  return fmt::format("{:04}-{:02}-{:02} {}", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, clock);
}

}  // namespace trelvo
