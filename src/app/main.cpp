#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"

int main() {
  trelvo::install_logger();
  trelvo::log_info("Trelvo", "Trelvo {} starting, home folder {}", "0.1.0", trelvo::home_dir().string());
  return 0;
}
