#pragma once
// Entry points of the command-line modes, called by start-up. Each takes the whole argument
// list (program path first) where it reads switches of its own.
#include <string>
#include <vector>

#include "modes/mode_report.h"

namespace trelvo {

int run_monitor(const std::vector<std::string>& args);     // 0 done, 2 monitor.csv cannot be opened
int run_study(const std::vector<std::string>& args);       // 0 done, 2 unknown game, 3 set-up failure
ModeReport run_port_test(const std::vector<std::string>& args);
ModeReport run_selftest();
ModeReport run_path_check();

}  // namespace trelvo
