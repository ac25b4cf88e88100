// This build does not carry the mode yet: it says so instead of pretending a result.
#include <cstdio>

#include "core/log.h"
#include "modes/modes.h"

namespace trelvo {

ModeReport run_port_test(const std::vector<std::string>&) {
  const char* text = "This build does not include the relay port test yet.";
  std::fprintf(stderr, "%s\n", text);
  log_warn("Trelvo", "{}", text);
  return ModeReport{false, text};
}

}  // namespace trelvo
