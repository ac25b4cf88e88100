// Elevation: the test, and pkexec for a prompt.
#include <errno.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/home.h"
#include "platform/elevation.h"
#include "platform/proc.h"
#include "platform/spawn.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

#ifndef TRELVO_ELEVATION_HELPER
#define TRELVO_ELEVATION_HELPER "/usr/bin/pkexec"
#endif
constexpr const char* kEnv = "/usr/bin/env";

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

}  // namespace

bool is_elevated() { return geteuid() == 0 || has_net_caps(); }

bool start_elevated_with(const std::string& helper, const std::string& exe,
                         const std::vector<std::string>& args, std::string_view stdin_text,
                         const std::string& started_as) {
  const std::string& started = started_as.empty() ? exe : started_as;
  std::vector<std::string> argv;
  if (!helper.empty()) argv.push_back(helper);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::start(argv, SpawnOptions{std::string(stdin_text), ChildOutput::Inherit});
  if (!child) return false;
  if (helper.empty()) {
    child->detach();
    return true;
  }
  // As long as the prompt is open: its process ends when it is answered.
  for (;;) {
    if (auto code = child->wait_for(std::chrono::milliseconds(50))) return *code != 126 && *code != 127;
    if (proc_argv0(std::uint32_t(child->pid())) == started) {
      child->detach();
      return true;
    }
  }
}

std::string elevation_helper() {
  if (const char* h = env_value("TRELVOHQ_ELEVATION_HELPER"); h && h[0] == '/') return h;
  return TRELVO_ELEVATION_HELPER;
}

bool elevation_helper_installed(const std::string& path) { return executable(path.c_str()); }

std::vector<std::string> user_session_env() {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = env_value(name)) env.push_back(std::string(name) + "=" + v);
  // Without XAUTHORITY the X libraries read ~/.Xauthority, which for root is root's own.
  const char* home = env_value("HOME");
  if (env_value("DISPLAY") && !env_value("XAUTHORITY") && home && home[0] == '/') {
    const std::string cookie = std::string(home) + "/.Xauthority";
    if (::access(cookie.c_str(), R_OK) == 0) env.push_back("XAUTHORITY=" + cookie);
  }
  env.push_back("TRELVOHQ_HOME=" + home_dir().string());
  return env;
}

bool run_elevated_with_env(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto exe = own_executable();
  if (!exe) return false;
  const std::string path = exe->string();
  if (geteuid() == 0) return start_elevated_with("", path, args, {});
  const std::string helper = elevation_helper();
  if (!executable(helper.c_str())) return false;
  // env(1) takes every leading NAME=value as a variable, so an executable path holding "="
  // would be taken for one: such a copy is started without the variables.
  if (env.empty() || path.find('=') != std::string::npos || !executable(kEnv))
    return start_elevated_with(helper, path, args, {});
  std::vector<std::string> tail(env);
  tail.push_back(path);
  tail.insert(tail.end(), args.begin(), args.end());
  return start_elevated_with(helper, kEnv, tail, {}, path);
}

}  // namespace trelvo
