#pragma once
#include <string>
#include <vector>

namespace trelvo {

// The network helper process ("--worker"): the whole argument list, program path first.
// Returns the process's exit code.
int worker_main(const std::vector<std::string>& args);

}  // namespace trelvo
