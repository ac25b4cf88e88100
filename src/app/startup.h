#pragma once
// Process start-up: what every trelvo process does first, and which one it becomes (a
// command-line mode, an elevated re-launch, a silent hand-over to the running instance, or
// the window).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

// main's body on the whole argument list (program path first); returns the exit code.
int run_startup(const std::vector<std::string>& args);

// True when one argument is exactly "--quiet".
bool has_quiet_flag(const std::vector<std::string>& args);

// What an unelevated start hands the elevated copy of `mode` ("--e2e", "--path-check" or
// "--study") for this command line: the mode first, then its own switches, then what the
// copy needs of this session (session_arguments). None for a study that ends before it
// asks (an unknown game; logged, as the study itself logs it).
std::optional<std::vector<std::string>> elevated_arguments(std::string_view mode,
                                                           const std::vector<std::string>& args);

// The home folder's "relay-update-userdata.txt".
std::filesystem::path default_relay_update_path();

// An argument whose first nine bytes, lower-cased, are "trelvohq:".
bool is_sign_in_link(std::string_view arg);

}  // namespace trelvo
