#pragma once
// What a root copy that pkexec started for a user will run: the command lines this program
// sends itself, and nothing else. Such a copy checks its command line before it opens a
// file, a display or a socket.
#include <optional>
#include <string>
#include <vector>

namespace trelvo {

// The exit code of a refused command line.
inline constexpr int kRootCopyRefused = 2;

// None when the whole argument list (program path first) is one the program sends an
// elevated copy of itself: "--worker" with its "--pipe", "--sid" and "--home"; "--e2e" or
// "--path-check" with "--wait-instance", "--quiet", "--home" and "--session"; "--study GAME"
// with "--minutes", "--quiet", "--home" and "--session". The mode comes first (polkit tells
// the actions apart by it), every other switch at most once ("--session" once per name,
// which the session's own check sees to), every value where its switch needs one and never
// a switch itself. Otherwise the one sentence that says why it is refused.
std::optional<std::string> root_copy_refusal(const std::vector<std::string>& args);

}  // namespace trelvo
