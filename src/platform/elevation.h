#pragma once
// Starting an elevated copy of the own executable (pkexec, an argument vector, never a shell
// string), and its pieces, open for tests that stand in their own helper program.
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

// The program that asks for administrator rights: TRELVOHQ_ELEVATION_HELPER when it is an
// absolute path, else the build's setting (/usr/bin/pkexec).
std::string elevation_helper();

// Whether the elevation helper at `path` is there to run at all (false: not installed).
bool elevation_helper_installed(const std::string& path = elevation_helper());

// What pkexec clears but an elevated mode needs to show its closing dialog and find the
// user's documents: DISPLAY, XAUTHORITY (the user's ~/.Xauthority when unset),
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and TRELVOHQ_HOME (this
// process's home folder), as NAME=value, each only when known.
std::vector<std::string> user_session_env();

// Starts the own executable with these arguments and administrator rights, with these
// NAME=value pairs set for it: behind the elevation helper through env(1), as arguments,
// never through a shell. A copy started directly (already root) inherits this process's
// environment. True when the start was accepted; a refused or dismissed prompt gives false.
bool run_elevated_with_env(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Runs `helper exe args...` (helper empty: `exe args...` directly) and decides whether the
// start was accepted: the helper exec'ed exe (its argv[0] became `started_as`, exe when
// empty) or ended with a code other than 126 and 127, the codes of a refused or dismissed
// prompt. A prompt is waited for as long as it is open (its process is alive).
bool start_elevated_with(const std::string& helper, const std::string& exe,
                         const std::vector<std::string>& args, std::string_view stdin_text,
                         const std::string& started_as = {});

}  // namespace trelvo
