#pragma once
// The process-wide file logger: trelvo.log in the home folder, rotated at 2 MiB,
// the last 400 lines kept in memory for the support report.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace trelvo {

void install_logger();
bool log_enabled(Level level, std::string_view target);
void log_flush();
std::vector<std::string> log_lines_snapshot(std::size_t count);

}  // namespace trelvo
