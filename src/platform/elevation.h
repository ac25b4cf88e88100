#pragma once
// Starting an elevated copy of the own executable (pkexec <trelvo> ..., an argument vector,
// nothing in between), and its pieces, open for tests that stand in their own helper program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace trelvo {

// The program that asks for administrator rights: TRELVOHQ_ELEVATION_HELPER when it is an
// absolute path, else the build's setting (/usr/bin/pkexec).
std::string elevation_helper();

// Whether the elevation helper at `path` is there to run at all (false: not installed).
bool elevation_helper_installed(const std::string& path = elevation_helper());

// How an elevated start went: started, refused or dismissed, or no one could be asked.
enum class Elevation { Started, Refused, NoAgent };

inline constexpr const char* kNoAgentText =
    "No password prompt could be shown: no authentication agent is running on this desktop.";

// pkexec ends with 126 when the prompt was dismissed and 127 when it was refused or could not
// be shown; its own message tells the last (no authentication agent to ask). Other codes are
// the started program's own.
Elevation elevation_outcome(int code, std::string_view helper_message);

// What pkexec clears but an elevated copy needs of the user's session, as arguments:
// "--home <this process's home folder>", and "--session NAME=value" for each of DISPLAY,
// XAUTHORITY (the user's ~/.Xauthority when unset), WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS that is known and that such a copy takes (a cookie file of the
// user's own, a runtime folder check_runtime_dir takes), and TRELVOHQ_TERMINAL=1 when the
// variable is "1" or, unset, standard error is a terminal.
std::vector<std::string> session_arguments();

// XDG_RUNTIME_DIR as a copy started through pkexec for uid takes it, the same check on the
// side that sends it: Take for a folder of uid's alone (no group or other write), checked
// through a descriptor of its own, which `held` (when given) keeps, so that it cannot be
// swapped after the check whatever folder holds it. Attack for what is no path, a link, or
// another user's; Unsafe for anything else (missing, not private), which the copy goes on
// without.
enum class RuntimeDir { Take, Unsafe, Attack };
RuntimeDir check_runtime_dir(const std::string& dir, unsigned uid, int* held = nullptr);

// The runtime folder a copy started through pkexec took and holds, as a path that reaches
// it through its descriptor (only in this process); empty when it holds none.
std::string held_runtime_dir();

// What taking the session values left aside (a runtime folder or cookie it went on without), for the
// log once it exists. Each call hands the notes over once.
std::vector<std::string> take_session_notes();

// A root process that pkexec started for another user (PKEXEC_UID names a user other than
// root). It runs only what the program sends itself; a person's own root (a root login,
// sudo) is not one.
bool started_through_pkexec();
// The user such a copy serves, as pkexec names it; none for any other process, and when
// PKEXEC_UID is not a decimal uid.
std::optional<std::uint32_t> pkexec_user();

// Start-up's first step: "--home" stands for TRELVOHQ_HOME (checked as the variable is), each
// "--session NAME=value" of the names above sets that variable, for the dialogs this copy
// shows as the user. Other names are ignored. A copy started through pkexec takes only the
// names above, each once and not empty, XDG_RUNTIME_DIR as check_runtime_dir says (a held
// folder is then reached through held_runtime_dir alone), and XAUTHORITY only when it is a regular
// file of that user's (a link or another user's file is refused, a missing one or one that is no
// regular file left aside with a note); it keeps DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// the runtime folder's own path out of its own environment, for what runs as the user
// (session_value). Anything else is refused: the sentence that says why.
std::optional<std::string> take_session_arguments(const std::vector<std::string>& args);

// A variable of the user's session for what runs as the user: the value a copy started
// through pkexec kept aside, else this process's own; none when unset or empty.
std::optional<std::string> session_value(const char* name);

// Starts the own executable with these arguments and administrator rights: behind the
// elevation helper as `helper <trelvo> args...`. A copy started directly (already root)
// inherits this process's environment.
Elevation run_elevated(const std::vector<std::string>& args);

// One prompt: `helper exe args...` (helper empty: `exe args...` directly), with stdin_text on
// its standard input, waited for as long as it is open (its process is alive). It is answered
// when the helper exec'ed exe (its argv[0] became exe) or ended. The helper's own messages
// go to the log under `target`. The started program keeps the helper's output: with
// Output::Log its lines go on to the log from a thread of this process; with Output::Relay
// to this process's standard error, the call returning when the program has closed it. A
// program started directly (no helper) inherits standard output and error (Relay) or gets
// /dev/null (Log).
enum class Output { Log, Relay };
struct Prompt {
  Elevation outcome = Elevation::Refused;
  std::optional<Child> child;  // the helper's process, now the program's, while it runs
  std::optional<int> ended;    // the helper's exit code, when it has ended
  std::string message;         // what the helper wrote before it was answered
};
Prompt ask_elevated(const std::string& helper, const std::string& exe, const std::vector<std::string>& args,
                    std::string_view stdin_text, const char* target, Output output);

// ask_elevated, relaying the started program's output, which is left to run.
Elevation start_elevated_with(const std::string& helper, const std::string& exe,
                              const std::vector<std::string>& args, std::string_view stdin_text);

}  // namespace trelvo
