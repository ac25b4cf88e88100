#pragma once
// The pieces of run_elevated, open for tests that stand in their own helper program.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

// Runs `helper exe args...` (helper empty: `exe args...` directly) and decides whether the
// start was accepted: the helper exec'ed exe (its argv[0] became exe) or ended with a code
// other than 126 and 127, the codes of a refused or dismissed prompt. A helper still
// asking after `patience` is ended and counts as refused.
bool start_elevated_with(const std::string& helper, const std::string& exe,
                         const std::vector<std::string>& args, std::string_view stdin_text,
                         std::chrono::milliseconds patience);

}  // namespace trelvo
