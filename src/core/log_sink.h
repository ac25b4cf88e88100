#pragma once
#include <string_view>

#include "core/log.h"

namespace trelvo {

// The one process-wide logger behind the front end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void record(Level level, std::string_view target, std::string_view message) = 0;
};

// Registers the logger; a second registration changes nothing.
void set_log_sink(LogSink* sink);
LogSink* log_sink();

}  // namespace trelvo
