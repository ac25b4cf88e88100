/*
 * Formats a clock time as fixed-width UTC text and bytes as lower-case hex, with no locale, time
 * zone data or shared state involved.
 */
#include "core/text.h"

#include <fmt/format.h>

namespace trelvo {

std::string utc_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  // Times before 1970 become the epoch itself, which keeps the division and remainder below
  // non-negative.
  if (secs < 0) secs = 0;
  const sys_days day{days{secs / 86400}};
  const year_month_day ymd{day};
  // Second of the day: 45296 gives 12:34:56.
  const long sod = static_cast<long>(secs % 86400);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                     sod / 60 % 60, sod % 60);
}

std::string utc_now_text() { return utc_text(std::chrono::system_clock::now()); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace trelvo
