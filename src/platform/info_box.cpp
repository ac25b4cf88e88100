#include "platform/info_box.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "platform/spawn.h"

namespace trelvo {

namespace {

constexpr const char* kZenity = "/usr/bin/zenity";

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

void show_info_box(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDERR_FILENO, line);
  log_info("Trelvo", "{}", text);
  if (!has_display() || ::access(kZenity, X_OK) != 0) return;
  // Plain text: without --no-markup a "<" or "&" in the message would be read as markup.
  auto dialog = Child::start({kZenity, "--info", "--title=Trelvo", "--no-markup", "--text=" + std::string(text)});
  if (dialog) dialog->wait();
}

void say_on_terminal(std::string_view text) {
  if (::isatty(STDERR_FILENO) != 1) return;
  write_all(STDERR_FILENO, std::string(text) + '\n');
}

}  // namespace trelvo
