#pragma once
#include <string>

namespace trelvo {

// What the self-test, the path check and the port test hand back to start-up: start-up writes
// the text to the mode's report file and exits 0 when ok, else 1.
struct ModeReport {
  bool ok = false;
  std::string text;  // lines joined by line feeds
};

}  // namespace trelvo
