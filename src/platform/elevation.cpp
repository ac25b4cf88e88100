// Elevation: the test, and pkexec for a prompt.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/home.h"
#include "core/log.h"
#include "platform/elevation.h"
#include "platform/proc.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

#ifndef TRELVO_ELEVATION_HELPER
#define TRELVO_ELEVATION_HELPER "/usr/bin/pkexec"
#endif

// TRELVOHQ_TERMINAL tells an elevated copy, whose output comes back through a pipe, that the
// user started it from a terminal.
constexpr std::array<const char*, 6> kSessionNames = {"DISPLAY",         "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                                      "DBUS_SESSION_BUS_ADDRESS", "TRELVOHQ_TERMINAL"};
constexpr std::size_t kMessageCap = 4096;

bool has_net_caps() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1u; };
  return has(CAP_NET_ADMIN) && has(CAP_NET_RAW);
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// What the helper wrote so far, without waiting.
void read_available(int fd, std::string& into) {
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    if (into.size() < kMessageCap) into.append(buf, std::size_t(n));
}

void log_lines(const char* target, std::string_view text) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const auto line = text.substr(0, lf);
    if (!line.empty()) log_info(target, "elevation helper: {}", line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// The started program keeps the helper's output: its lines go to the log until it ends.
void log_rest(int fd, const char* target) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::thread([fd, target] {
    std::string pending;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending.append(buf, std::size_t(n));
      const auto lf = pending.rfind('\n');
      if (lf == std::string::npos && pending.size() < kMessageCap) continue;
      log_lines(target, std::string_view(pending).substr(0, lf == std::string::npos ? pending.size() : lf));
      pending.erase(0, lf == std::string::npos ? pending.size() : lf + 1);
    }
    log_lines(target, pending);
    ::close(fd);
  }).detach();
}

void relay(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && ::write(STDERR_FILENO, buf, std::size_t(n)) < 0) break;
  ::close(fd);
}

}  // namespace

bool is_elevated() { return geteuid() == 0 || has_net_caps(); }

Elevation elevation_outcome(int code, std::string_view helper_message) {
  if (code == 127 && helper_message.find("authentication agent") != std::string_view::npos) return Elevation::NoAgent;
  return code == 126 || code == 127 ? Elevation::Refused : Elevation::Started;
}

Prompt ask_elevated(const std::string& helper, const std::string& exe, const std::vector<std::string>& args,
                    std::string_view stdin_text, const char* target, Output output) {
  Prompt p;
  std::vector<std::string> argv;
  if (!helper.empty()) argv.push_back(helper);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildOutput direct = output == Output::Relay ? ChildOutput::Inherit : ChildOutput::Discard;
  auto child = Child::start(argv, SpawnOptions{std::string(stdin_text), helper.empty() ? direct : ChildOutput::Capture});
  if (!child) {
    log_warn(target, "starting {}: {}", argv.front(), child.error().message);
    return p;
  }
  const int out = helper.empty() ? -1 : ::fcntl(child->output_fd(), F_DUPFD_CLOEXEC, 0);
  if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  // As long as the prompt is open: its process ends when it is answered.
  for (;;) {
    if (out >= 0) read_available(out, p.message);
    if ((p.ended = child->wait_for(std::chrono::milliseconds(50)))) break;
    if (helper.empty() || proc_argv0(std::uint32_t(child->pid())) == exe) break;
  }
  if (out >= 0) read_available(out, p.message);
  log_lines(target, p.message);
  p.outcome = p.ended && !helper.empty() ? elevation_outcome(*p.ended, p.message) : Elevation::Started;
  p.child = std::move(*child);
  if (out >= 0 && output == Output::Log) log_rest(out, target);
  if (out >= 0 && output == Output::Relay) relay(out);
  return p;
}

Elevation start_elevated_with(const std::string& helper, const std::string& exe,
                              const std::vector<std::string>& args, std::string_view stdin_text) {
  Prompt p = ask_elevated(helper, exe, args, stdin_text, "Trelvo", Output::Relay);
  if (p.child) p.child->detach();
  return p.outcome;
}

std::string elevation_helper() {
  if (const char* h = env_value("TRELVOHQ_ELEVATION_HELPER"); h && h[0] == '/') return h;
  return TRELVO_ELEVATION_HELPER;
}

bool elevation_helper_installed(const std::string& path) { return executable(path.c_str()); }

std::vector<std::string> session_arguments() {
  std::vector<std::string> out{"--home", home_dir().string()};
  auto add = [&](const char* name, const std::string& value) { out.insert(out.end(), {"--session", name + ("=" + value)}); };
  for (const char* name : kSessionNames)
    if (const char* v = env_value(name)) add(name, v);
  if (!env_value("TRELVOHQ_TERMINAL") && ::isatty(STDERR_FILENO) == 1) add("TRELVOHQ_TERMINAL", "1");
  // Without XAUTHORITY the X libraries read ~/.Xauthority, which for root is root's own.
  const char* home = env_value("HOME");
  if (env_value("DISPLAY") && !env_value("XAUTHORITY") && home && home[0] == '/') {
    const std::string cookie = std::string(home) + "/.Xauthority";
    if (::access(cookie.c_str(), R_OK) == 0) add("XAUTHORITY", cookie);
  }
  return out;
}

void take_session_arguments(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& v = args[i + 1];
    if (args[i] == "--home") ::setenv("TRELVOHQ_HOME", v.c_str(), 1);
    if (args[i] != "--session") continue;
    const auto eq = v.find('=');
    for (const char* name : kSessionNames)
      if (eq != std::string::npos && v.compare(0, eq, name) == 0 && eq + 1 < v.size())
        ::setenv(name, v.c_str() + eq + 1, 1);
  }
}

Elevation run_elevated(const std::vector<std::string>& args) {
  auto exe = own_executable();
  if (!exe) return Elevation::Refused;
  if (geteuid() == 0) return start_elevated_with("", exe->string(), args, {});
  const std::string helper = elevation_helper();
  if (!executable(helper.c_str())) return Elevation::Refused;
  return start_elevated_with(helper, exe->string(), args, {});
}

}  // namespace trelvo
