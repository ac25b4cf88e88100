#pragma once
#include <optional>
#include <string>
#include <vector>

namespace trelvo {

// "--relay-update [path]": writes the relay set-up script built from the key pool.
struct RelayUpdateOutcome {
  int exit_code = 1;
  std::optional<std::string> message;  // shown to the user by start-up, when set
};

RelayUpdateOutcome write_relay_update(const std::vector<std::string>& args);

}  // namespace trelvo
