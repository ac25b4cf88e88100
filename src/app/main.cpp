#include <string>
#include <vector>

#include "app/window_branch.h"
#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"

// Until start-up lands: open the window (this branch's tests run the real window through it).
int main(int argc, char** argv) {
  trelvo::install_logger();
  trelvo::log_info("Trelvo", "Trelvo {} starting, home folder {}", "0.1.0", trelvo::home_dir().string());
  std::vector<std::string> args(argv, argv + argc);
  trelvo::WindowStart start;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--screenshot-tab") {
      start.screenshot_tab = args[i + 1];
      break;
    }
  }
  auto r = trelvo::run_window(start);
  if (!r) trelvo::log_error("Trelvo", "window error: {}", r.error().message);
  trelvo::log_info("Trelvo", "Trelvo exited");
  return 0;
}
