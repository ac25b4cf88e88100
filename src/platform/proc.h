#pragma once
// /proc helpers shared inside the platform layer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

std::vector<std::uint32_t> list_pids();
// The process's first command-line argument, empty when it cannot be read.
std::string proc_argv0(std::uint32_t pid);

}  // namespace trelvo
