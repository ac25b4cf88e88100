#include "platform/info_box.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/home.h"
#include "core/log.h"
#include "platform/elevation.h"
#include "platform/spawn.h"

namespace trelvo {

namespace {

constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool has_display() { return session_value("DISPLAY") || session_value("WAYLAND_DISPLAY"); }

// What the dialog runs behind: nothing for an ordinary process; for a root process the
// user who elevated it (their uid, gid and groups), with an environment of that user's
// (their home and names, the desktop's session variables), and no dialog when there is no
// such user: a root process runs no desktop tool as root, and opens no display itself. The
// log says why there is none: the text went to standard error only.
std::optional<std::vector<std::string>> dialog_prefix() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  auto none = [](std::string_view why) {
    log_info("Trelvo", "no dialog: {}; a process running as root shows none as root", why);
    return std::nullopt;
  };
  const auto uid = elevating_uid();
  if (!uid) return none("no user elevated this copy (it has no PKEXEC_UID or SUDO_UID of another user)");
  const passwd* pw = ::getpwuid(*uid);
  if (!pw || !pw->pw_dir || !pw->pw_name) return none(fmt::format("user {} is not in the user database", *uid));
  if (::access(kSetpriv, X_OK) != 0) return none(fmt::format("{} is not installed to show it as that user", kSetpriv));
  std::vector<std::string> argv{kSetpriv, "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(pw->pw_gid),
                                "--init-groups", "/usr/bin/env", "-i", std::string("HOME=") + pw->pw_dir,
                                std::string("USER=") + pw->pw_name, std::string("LOGNAME=") + pw->pw_name,
                                "PATH=/usr/bin:/bin"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG"})
    if (auto v = session_value(name)) argv.push_back(std::string(name) + "=" + *v);
  return argv;
}

}  // namespace

void show_info_box(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDERR_FILENO, line);
  log_info("Trelvo", "{}", text);
  if (!has_display() || ::access(kZenity, X_OK) != 0) return;
  // Plain text: without --no-markup a "<" or "&" in the message would be read as markup.
  auto argv = dialog_prefix();
  if (!argv) return;
  argv->insert(argv->end(), {kZenity, "--info", "--title=Trelvo", "--no-markup", "--text=" + std::string(text)});
  auto dialog = Child::start(*argv);
  if (dialog) dialog->wait();
}

void say_on_terminal(std::string_view text) {
  const char* relayed = std::getenv("TRELVOHQ_TERMINAL");
  if (::isatty(STDERR_FILENO) != 1 && !(relayed && std::string_view(relayed) == "1")) return;
  write_all(STDERR_FILENO, std::string(text) + '\n');
}

}  // namespace trelvo
