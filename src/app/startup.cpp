#include "app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "access/relay_update.h"
#include "account/link.h"
#include "app/root_copy.h"
#include "app/window_branch.h"
#include "core/crash.h"
#include "core/files.h"
#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"
#include "core/store.h"
#include "core/utf8.h"
#include "modes/modes.h"
#include "modes/study/study.h"
#include "platform/elevation.h"
#include "platform/info_box.h"
#include "platform/instance_lock.h"
#include "platform/sys.h"
#include "routes/recovery.h"
#include "worker/worker_main.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo";
using Args = std::vector<std::string>;

bool has(const Args& args, std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); }

// The argument after the first occurrence of flag, none when flag is missing or last.
std::optional<std::string> value_after(const Args& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

// Only the first link counts; the running instance (or this one) picks it up from the file.
bool hand_over_sign_in_link(const Args& args) {
  for (const std::string& a : args) {
    if (is_sign_in_link(a)) {
      handle_sign_in_link(a);
      return true;
    }
  }
  return false;
}

[[noreturn]] void crash_now() {
  using Code = void (*)();
  volatile Code invalid = reinterpret_cast<Code>(std::uintptr_t{0x150});
  invalid();
  __builtin_trap();
}

// When the elevated copy did not start, a box says why: `refused` for a refusal or dismissal.
void relaunch_elevated(const Args& args, const char* refused) {
  switch (run_elevated(args)) {
    case Elevation::Started: return;
    case Elevation::Refused: return show_info_box(refused);
    case Elevation::NoAgent: return show_info_box(kNoAgentText);
  }
}

// A copy started for a user drops what stood for its session, so the mode sees its own arguments.
Args without_session_arguments(const Args& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--home" || args[i] == "--session") && i + 1 < args.size()) ++i;
    else out.push_back(args[i]);
  }
  return out;
}

int study(const Args& args) {
  if (is_elevated()) return run_study(without_session_arguments(args));
  // A game the study does not know ends here, with no password asked for.
  const auto sent = elevated_arguments("--study", args);
  if (!sent) return 2;
  relaunch_elevated(*sent, "Studying game traffic needs administrator rights.");
  return 0;
}

int relay_update(const Args& args) {
  RelayUpdateOutcome outcome = write_relay_update(args);
  if (outcome.message) show_info_box(*outcome.message);
  return outcome.exit_code;
}

// Writes the report file (a failure is ignored), logs the report and gives the exit code.
int finish_report(const ModeReport& report, const char* file, const char* label) {
  if (write_file_atomic(home_dir() / file, report.text))
    say_on_terminal(fmt::format("Report written to {}", (home_dir() / file).string()));
  log_info(kTarget, "{}\n{}", label, report.text);
  return report.ok ? 0 : 1;
}

int port_test(const Args& args) { return finish_report(run_port_test(args), "port-test.txt", "port test:"); }

// The modes that run beside a window and never take the single-instance lock, in the order
// that decides when several are given.
std::optional<int> run_free_mode(const Args& args) {
  if (has(args, "--monitor")) return run_monitor(args);
  if (has(args, "--study")) return study(args);
  if (has(args, "--relay-update")) return relay_update(args);
  if (has(args, "--port-test")) return port_test(args);
  if (has(args, "--worker")) return worker_main(args);
  return std::nullopt;
}

// The self-test and the path check: they need the lock and administrator rights.
struct LockedMode {
  const char* flag;
  ModeReport (*run)();
  const char* file;
  const char* label;
  const char* refused;
  bool box_at_end;
};

constexpr LockedMode kSelfTest{"--e2e", run_selftest, "e2e-result.txt", "e2e result:",
                               "The end-to-end test needs administrator rights.", true};
constexpr LockedMode kPathCheck{"--path-check", run_path_check, "path-check.txt", "path check:",
                                "The path check needs administrator rights.", false};

int run_locked_mode(const LockedMode& mode, const Args& args, std::optional<InstanceLock>& lock) {
  if (!is_elevated()) {
    lock.reset();  // the elevated copy waits for it
    relaunch_elevated(*elevated_arguments(mode.flag, args), mode.refused);
    return 0;
  }
  (void)recover_leftover_routes();
  const ModeReport report = mode.run();
  const int code = finish_report(report, mode.file, mode.label);
  if (mode.box_at_end && !has_quiet_flag(args))
    show_info_box(fmt::format("{}\n\n{}\n\nSaved to {}", report.ok ? "End-to-end test PASSED" : "End-to-end test FAILED",
                              report.text, (home_dir() / mode.file).string()));
  return code;
}

// The window never runs elevated on its own account: the network side runs through the
// helper, which asks for administrator rights when a connection starts.
void note_window_rights() {
  if (!is_elevated())
    log_info(kTarget, "the window runs as the user; the network helper asks for administrator rights when a "
                      "connection starts");
}

// The first mode the command line reaches (in the order run_free_mode and the locked modes
// decide), when it is one that runs as root for the user who asked for it.
bool serves_elevating_user(const Args& args) {
  for (const char* flag : {"--monitor", "--study", "--relay-update", "--port-test", "--worker"})
    if (has(args, flag)) return std::string_view(flag) == "--study" || std::string_view(flag) == "--worker";
  return has(args, kSelfTest.flag) || has(args, kPathCheck.flag);
}

void run_the_window(const Args& args) {
  WindowStart start;
  start.recovery_message = recover_leftover_routes();
  if (start.recovery_message) log_warn(kTarget, "{}", *start.recovery_message);
  start.screenshot_tab = value_after(args, "--screenshot-tab");
  if (Status r = run_window(start); !r) {
    log_error(kTarget, "window error: {}", r.error().message);
    show_info_box(fmt::format("Trelvo could not open its window: {}", r.error().message));
  }
}

// Before anything is opened: a root copy that pkexec started for a user runs only what this
// program sends itself, with session values that are that user's own.
std::optional<std::string> refusal(const Args& args) {
  if (started_through_pkexec())
    if (auto why = root_copy_refusal(args)) return why;
  return take_session_arguments(args);
}

}  // namespace

bool is_sign_in_link(std::string_view arg) {
  // Full Unicode lower-casing maps no other character onto the ASCII letters of the scheme
  // (the Kelvin sign gives "k", dotted capital I an "i"), so ASCII lower-casing of the first
  // nine bytes decides the same.
  return arg.size() >= 9 && ascii_lower(arg.substr(0, 9)) == "trelvohq:";
}

bool has_quiet_flag(const Args& args) { return has(args, "--quiet"); }

std::optional<Args> elevated_arguments(std::string_view mode, const Args& args) {
  Args out{std::string(mode)};
  if (mode == "--study") {
    // The game first, as the elevated copy takes it, whatever order the switches came in.
    const StudyOptions o = parse_study_args(args);
    if (!study_game(o)) return std::nullopt;
    out.insert(out.end(), {o.game_id, "--minutes", std::to_string(o.minutes)});
    if (o.quiet) out.push_back("--quiet");
  } else {
    out.push_back("--wait-instance");  // this copy lets go of the lock for it
  }
  const Args session = session_arguments();
  out.insert(out.end(), session.begin(), session.end());
  return out;
}

std::filesystem::path default_relay_update_path() { return home_dir() / "relay-update-userdata.txt"; }

int run_startup(const Args& args) {
  if (auto why = refusal(args)) {
    (void)write_all(STDERR_FILENO, *why + "\n");
    return kRootCopyRefused;
  }
  // A root window or user mode is a person's own choice: it works in root's own folder.
  if (!serves_elevating_user(args)) keep_own_account_home();
  install_logger();
  for (const auto& note : take_session_notes()) log_warn(kTarget, "{}", note);
  install_crash_handler();
  const bool link_given = hand_over_sign_in_link(args);
  if (!is_elevated()) register_url_protocol();
  if (has(args, "--crash-test")) crash_now();
  log_info(kTarget, "Trelvo {} starting (elevated: {})", kProgramVersion, is_elevated());
  // The application id is the window's class on this system: the window sets it.
  if (auto code = run_free_mode(args)) return *code;

  std::optional<InstanceLock> lock = acquire_single_instance(has(args, "--wait-instance"));
  if (!lock) {
    if (!link_given) show_info_box("Trelvo is already running. Look for its icon in the system tray.");
    return 0;
  }
  if (has(args, kSelfTest.flag)) return run_locked_mode(kSelfTest, args, lock);
  if (has(args, kPathCheck.flag)) return run_locked_mode(kPathCheck, args, lock);
  note_window_rights();
  run_the_window(args);
  log_info(kTarget, "Trelvo exited");
  return 0;  // the lock is held until here
}

}  // namespace trelvo
