#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"
#include "core/store.h"
#include "modes/modes.h"
#include "routes/recovery.h"

namespace {

// The diagnostic modes of this branch; start-up's own dispatch replaces this at merge.
int run_mode_switches(const std::vector<std::string>& args, bool& handled) {
  auto has = [&](const char* s) { return std::find(args.begin(), args.end(), s) != args.end(); };
  handled = true;
  if (has("--monitor")) return trelvo::run_monitor(args);
  if (has("--study")) return trelvo::run_study(args);
  if (has("--e2e")) {
    (void)trelvo::recover_leftover_routes();
    const trelvo::ModeReport report = trelvo::run_selftest();
    const auto path = trelvo::home_dir() / "e2e-result.txt";
    (void)trelvo::write_file_atomic(path, report.text);
    trelvo::log_info("Trelvo", "e2e result:\n{}", report.text);
    std::printf("%s\n\n%s\n\nSaved to %s\n", report.ok ? "End-to-end test PASSED" : "End-to-end test FAILED",
                report.text.c_str(), path.c_str());
    return report.ok ? 0 : 1;
  }
  handled = false;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  trelvo::install_logger();
  const std::vector<std::string> args(argv, argv + argc);
  bool handled = false;
  const int code = run_mode_switches(args, handled);
  if (handled) return code;
  trelvo::log_info("Trelvo", "Trelvo {} starting, home folder {}", "0.1.0", trelvo::home_dir().string());
  return 0;
}
