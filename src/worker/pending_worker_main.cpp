// This build does not carry the network helper yet: it says so instead of pretending.
#include <cstdio>

#include "core/log.h"
#include "worker/worker_main.h"

namespace trelvo {

int worker_main(const std::vector<std::string>&) {
  const char* text = "This build does not include the network helper yet.";
  std::fprintf(stderr, "%s\n", text);
  log_warn("Trelvo", "{}", text);
  return 1;
}

}  // namespace trelvo
