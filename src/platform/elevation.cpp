// Elevation: the test, pkexec for a prompt, sudo -n for an administrator's standing rule.
#include <errno.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>


#include "platform/elevation.h"
#include "platform/proc.h"
#include "platform/spawn.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr auto kPromptPatience = std::chrono::minutes(2);

bool has_net_caps() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1u; };
  return has(CAP_NET_ADMIN) && has(CAP_NET_RAW);
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

bool is_elevated() { return geteuid() == 0 || has_net_caps(); }

bool start_elevated_with(const std::string& helper, const std::string& exe,
                         const std::vector<std::string>& args, std::string_view stdin_text,
                         std::chrono::milliseconds patience) {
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
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = child->wait_for(std::chrono::milliseconds(50))) return *code != 126 && *code != 127;
    if (proc_argv0(std::uint32_t(child->pid())) == exe) {
      child->detach();
      return true;
    }
  }
  return false;  // the Child's destructor ends the helper
}

bool run_elevated(const std::vector<std::string>& args, std::string_view stdin_text) {
  auto exe = own_executable();
  if (!exe) return false;
  if (geteuid() == 0) return start_elevated_with("", exe->string(), args, stdin_text, kPromptPatience);
  if (!executable(kPkexec)) return false;
  return start_elevated_with(kPkexec, exe->string(), args, stdin_text, kPromptPatience);
}

bool run_elevated_task() {
  auto exe = own_executable();
  if (!exe || !executable(kSudo)) return false;
  auto allowed = run_process({kSudo, "-n", "-l", exe->string(), "--via-task"}, std::chrono::seconds(10));
  if (!allowed || allowed->exit_code != 0) return false;
  auto child = Child::start({kSudo, "-n", exe->string(), "--via-task"});
  if (!child) return false;
  child->detach();
  return true;
}

}  // namespace trelvo
