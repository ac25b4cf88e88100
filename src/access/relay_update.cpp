#include "access/relay_update.h"

namespace trelvo {

// This build carries no key pool yet: it says so instead of writing a script.
RelayUpdateOutcome write_relay_update(const std::vector<std::string>&) {
  return {1, "This build does not include the relay set-up script yet."};
}

}  // namespace trelvo
