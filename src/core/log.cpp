#include "core/log.h"

#include <atomic>

#include "core/log_sink.h"

namespace trelvo {

namespace {
std::atomic<LogSink*> g_sink{nullptr};
}

void set_log_sink(LogSink* sink) {
  LogSink* expected = nullptr;
  g_sink.compare_exchange_strong(expected, sink);
}

LogSink* log_sink() { return g_sink.load(std::memory_order_acquire); }

void log_write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;  // the process-wide maximum level is Debug
  if (auto* s = log_sink()) s->record(level, target, message);
}

}  // namespace trelvo
