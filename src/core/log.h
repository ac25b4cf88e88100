#pragma once
// The logging front end: records with a level, a target and a formatted message,
// delivered to the one process-wide logger (see logger.h).
#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace trelvo {

enum class Level { Error, Warn, Info, Debug, Trace };

// One record's message is cut to this length (at a character boundary), marked
// kLogCutMarker, so that no single record can flood the log or the ring.
inline constexpr std::size_t kLogRecordMaxBytes = 16 * 1024;
inline constexpr std::string_view kLogCutMarker = "\u2026 (cut)";

// Hands one record to the installed logger; dropped when none is installed.
void log_write(Level level, std::string_view target, std::string_view message);

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log_write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log_write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log_write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log_write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace trelvo
