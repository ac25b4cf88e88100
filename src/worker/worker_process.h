#pragma once
// The pieces of the network helper process that tests look at one by one.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace trelvo {

inline constexpr std::chrono::seconds kWatchdogPatience{60};
// How long the helper waits for its token on standard input, and for the first line.
inline constexpr std::chrono::milliseconds kTokenPatience{10'000};
inline constexpr std::chrono::milliseconds kHelloPatience{10'000};

struct WorkerArgs {
  std::string pipe;
  std::string token;
  std::string sid;
  uid_t uid = 0;
};

// The checks of the helper's command line, in their order; the token comes from standard
// input, and "--token" on the command line is refused. Failure: "worker: bad arguments".
Result<WorkerArgs> parse_worker_args(const std::vector<std::string>& args, std::string token);

// The first line of standard input (the launcher writes the token there), empty when none
// arrives within `patience`.
std::string read_token_from_stdin(std::chrono::milliseconds patience);

// A reader's error text without the excerpt the JSON library quotes from its input.
std::string printable_parse_error(std::string text);

}  // namespace trelvo
