// This build does not carry the mode yet: it says so instead of pretending a result.
#include <cstdio>

#include "core/log.h"
#include "modes/modes.h"

namespace trelvo {

int run_monitor(const std::vector<std::string>&) {
  const char* text = "This build does not include the latency monitor yet.";
  std::fprintf(stderr, "%s\n", text);
  log_warn("Trelvo", "{}", text);
  return 1;
}

}  // namespace trelvo
