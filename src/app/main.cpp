#include <string>
#include <vector>

#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"
#include "worker/worker_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  trelvo::install_logger();
  for (const auto& a : args)
    if (a == "--worker") return trelvo::worker_main(args);
  trelvo::log_info("Trelvo", "Trelvo {} starting, home folder {}", "0.1.0", trelvo::home_dir().string());
  return 0;
}
