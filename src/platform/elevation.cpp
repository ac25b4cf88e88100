// Elevation: the test, and pkexec for a prompt.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>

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
// What a root copy hands on to what runs as the user, and never uses itself.
constexpr std::array<const char*, 4> kForTheUser = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                    "DBUS_SESSION_BUS_ADDRESS"};

constexpr const char* kOnlyOwnValues =
    "Started through pkexec, Trelvo takes only the session values it sends itself, each once.";
constexpr const char* kRuntimeRefused =
    "Started through pkexec, Trelvo takes XDG_RUNTIME_DIR only as the user's own folder, never through a link.";
constexpr const char* kCookieRefused =
    "Started through pkexec, Trelvo takes XAUTHORITY only when it is a file of the user's own.";

int& held_runtime_fd() {
  static int fd = -1;
  return fd;
}

std::vector<std::string>& session_notes() {
  static std::vector<std::string> notes;
  return notes;
}

std::map<std::string, std::string>& kept_for_the_user() {
  static std::map<std::string, std::string> kept;
  return kept;
}

bool is_one_of(std::string_view name, const auto& names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// PKEXEC_UID as pkexec writes it: a decimal uid.
std::optional<unsigned> pkexec_uid() {
  const char* v = std::getenv("PKEXEC_UID");
  if (!v || !*v) return std::nullopt;
  unsigned long long uid = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9' || uid > 0xffffffffULL) return std::nullopt;
    uid = uid * 10 + unsigned(*c - '0');
  }
  if (uid >= 0xffffffffULL) return std::nullopt;
  return unsigned(uid);
}

// A regular file of uid's, not reached through a final link.
bool users_own_file(const std::string& path, unsigned uid) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == uid;
}

// The user's cookie file, kept for what runs as the user. A link or another user's file could
// hand the user someone else's display; a cookie that is gone (the session renewed it while
// the prompt was up) or is no regular file only goes unused.
std::optional<std::string> take_cookie(const std::string& value, std::optional<unsigned> uid) {
  struct stat st {};
  if (!uid || value[0] != '/') return kCookieRefused;
  if (::lstat(value.c_str(), &st) != 0) {
    session_notes().push_back(fmt::format("XAUTHORITY {} cannot be read ({}); this copy goes on without it", value,
                                          std::strerror(errno)));
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != *uid) return kCookieRefused;
  if (!S_ISREG(st.st_mode)) {
    session_notes().push_back(fmt::format("XAUTHORITY {} is not a file; this copy goes on without it", value));
    return std::nullopt;
  }
  kept_for_the_user()["XAUTHORITY"] = value;
  return std::nullopt;
}

// The user's runtime folder, held: the root copy reaches it through its descriptor alone
// (held_runtime_dir), so the user cannot swap the folder after it was checked. What runs as
// the user gets the path the user gave (session_value).
std::optional<std::string> take_runtime_dir(const std::string& value, std::optional<unsigned> uid) {
  int fd = -1;  // held for the process's life
  const RuntimeDir verdict = check_runtime_dir(value, uid.value_or(~0u), &fd);
  if (verdict == RuntimeDir::Attack) return kRuntimeRefused;
  if (verdict == RuntimeDir::Unsafe) {
    session_notes().push_back(fmt::format(
        "XDG_RUNTIME_DIR {} is not a folder of the user's alone; this copy goes on without it", value));
    return std::nullopt;
  }
  held_runtime_fd() = fd;
  kept_for_the_user()["XDG_RUNTIME_DIR"] = value;
  return std::nullopt;
}

// One "--session" value of a copy started through pkexec, checked; the refusal when it fails.
std::optional<std::string> take_checked(const std::string& name, const std::string& value, std::set<std::string>& seen) {
  if (!is_one_of(name, kSessionNames) || value.empty() || !seen.insert(name).second) return kOnlyOwnValues;
  const auto uid = pkexec_uid();
  if (name == "XDG_RUNTIME_DIR") return take_runtime_dir(value, uid);
  if (name == "XAUTHORITY") return take_cookie(value, uid);
  if (name == "TRELVOHQ_TERMINAL" && value != "1") return kOnlyOwnValues;
  if (is_one_of(name, kForTheUser)) kept_for_the_user()[name] = value;
  else ::setenv(name.c_str(), value.c_str(), 1);
  return std::nullopt;
}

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

RuntimeDir check_runtime_dir(const std::string& dir, unsigned uid, int* held) {
  // Not a path: a switch, or a folder relative to wherever the copy runs.
  if (dir.empty() || dir[0] != '/') return RuntimeDir::Attack;
  const int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return RuntimeDir::Unsafe;  // not there (yet)
  }
  RuntimeDir verdict = RuntimeDir::Take;
  if (S_ISLNK(st.st_mode) || st.st_uid != uid) verdict = RuntimeDir::Attack;
  else if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) verdict = RuntimeDir::Unsafe;
  if (verdict == RuntimeDir::Take && held) *held = fd;
  else ::close(fd);
  return verdict;
}

std::string held_runtime_dir() {
  // The descriptor's own entry in /proc reaches the folder it holds, wherever it was moved.
  return held_runtime_fd() >= 0 ? fmt::format("/proc/self/fd/{}", held_runtime_fd()) : std::string();
}

std::vector<std::string> take_session_notes() { return std::exchange(session_notes(), {}); }

std::vector<std::string> session_arguments() {
  std::vector<std::string> out{"--home", home_dir().string()};
  auto add = [&](const char* name, const std::string& value) { out.insert(out.end(), {"--session", name + ("=" + value)}); };
  const char* cookie = env_value("XAUTHORITY");
  for (const char* name : kSessionNames) {
    const char* v = env_value(name);
    const std::string_view n = name;
    // Only what a copy started through pkexec takes: a cookie file of the user's own, the
    // user's own runtime folder, and the terminal mark as "1".
    if (!v || n == "TRELVOHQ_TERMINAL") continue;
    if (n == "XAUTHORITY" && !users_own_file(v, ::getuid())) continue;
    if (n == "XDG_RUNTIME_DIR" && check_runtime_dir(v, ::getuid()) != RuntimeDir::Take) continue;
    add(name, v);
  }
  const char* terminal = env_value("TRELVOHQ_TERMINAL");
  if (terminal ? std::string_view(terminal) == "1" : ::isatty(STDERR_FILENO) == 1) add("TRELVOHQ_TERMINAL", "1");
  // Without XAUTHORITY the X libraries read ~/.Xauthority, which for root is root's own.
  const char* home = env_value("HOME");
  if (env_value("DISPLAY") && !cookie && home && home[0] == '/') {
    const std::string own = std::string(home) + "/.Xauthority";
    if (::access(own.c_str(), R_OK) == 0 && users_own_file(own, ::getuid())) add("XAUTHORITY", own);
  }
  return out;
}

bool started_through_pkexec() {
  const char* v = std::getenv("PKEXEC_UID");
  return ::geteuid() == 0 && v && *v && std::string_view(v) != "0";
}

std::optional<std::uint32_t> pkexec_user() {
  if (!started_through_pkexec()) return std::nullopt;
  return pkexec_uid();
}

std::optional<std::string> take_session_arguments(const std::vector<std::string>& args) {
  const bool checked = started_through_pkexec();
  if (checked) {
    for (const char* name : kForTheUser) ::unsetenv(name);
    ::unsetenv("XDG_RUNTIME_DIR");  // only the held folder is used
  }
  std::set<std::string> seen;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& v = args[i + 1];
    if (args[i] == "--home") ::setenv("TRELVOHQ_HOME", v.c_str(), 1);
    if (args[i] != "--session") continue;
    const auto eq = v.find('=');
    const std::string name = v.substr(0, eq), value = eq == std::string::npos ? "" : v.substr(eq + 1);
    if (checked) {
      if (auto refused = take_checked(name, value, seen)) return refused;
    } else if (is_one_of(name, kSessionNames) && !value.empty()) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> session_value(const char* name) {
  const auto& kept = kept_for_the_user();
  if (auto it = kept.find(name); it != kept.end()) return it->second;
  if (const char* v = env_value(name)) return std::string(v);
  return std::nullopt;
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
