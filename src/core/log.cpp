/*
 * Passes log records to the one registered sink, dropping trace records and shortening messages
 * that are too long.
 */
#include "core/log.h"

#include <atomic>
#include <string>

#include "core/log_sink.h"

namespace trelvo {

namespace {
std::atomic<LogSink*> g_sink{nullptr};
}

void set_log_sink(LogSink* sink) {
  LogSink* expected = nullptr;
  // Swaps only from null, so the first registered sink stays.
  g_sink.compare_exchange_strong(expected, sink);
}

LogSink* log_sink() { return g_sink.load(std::memory_order_acquire); }

void log_write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;  // the process-wide maximum level is Debug
  auto* s = log_sink();
  if (!s) return;
  if (message.size() <= kLogRecordMaxBytes) return s->record(level, target, message);
  // A three-byte character starting at byte 16383 moves the cut from 16384 back to 16383.
  std::size_t keep = kLogRecordMaxBytes;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  std::string cut(message.substr(0, keep));
  cut += ' ';
  cut += kLogCutMarker;
  s->record(level, target, cut);
}

}  // namespace trelvo
