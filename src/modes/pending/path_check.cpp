// This build does not carry the mode yet: it says so instead of pretending a result.
#include <cstdio>

#include "core/log.h"
#include "modes/modes.h"

namespace trelvo {

ModeReport run_path_check() {
  const char* text = "This build does not include the path check yet.";
  std::fprintf(stderr, "%s\n", text);
  log_warn("Trelvo", "{}", text);
  return ModeReport{false, text};
}

}  // namespace trelvo
