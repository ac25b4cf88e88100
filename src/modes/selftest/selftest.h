#pragma once
// The end-to-end self-test: the engine in this process against the fake relay, then the
// network helper (worker) reached over its pipes, each check one report line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/snap.h"
#include "engine/cmd.h"
#include "engine/engine_state.h"
#include "modes/mode_report.h"
#include "platform/spawn.h"

namespace trelvo {

struct CheckLog {
  std::vector<std::string> lines;
  bool all_passed = true;
};

// Appends "[PASS] name: detail" or "[FAIL] name: detail"; gives back `pass`.
bool record_check(CheckLog& log, std::string_view name, bool pass, std::string_view detail);

std::string_view fmt_discovery_phase(DiscoveryPhase phase);

// "None" or "Some(value)".
std::string fmt_optional(const std::optional<std::uint64_t>& v);

// The interface of the best route to 203.0.113.9, none when there is no route.
using BestRouteSnapshot = std::optional<std::uint64_t>;
BestRouteSnapshot best_route_snapshot();

// What the helper checks need of the network helper's client (connect_worker and
// send_to_worker): a connection over the helper's two pipes.
class HelperClient {
 public:
  virtual ~HelperClient() = default;
  // Sends the command inside a ToWorker Engine message.
  virtual Status send_engine(const Cmd& cmd) = 0;
  // The client's copy of the helper's EngineState, taken under the client's lock.
  virtual EngineState engine_state() = 0;
};

class HelperConnector {
 public:
  virtual ~HelperConnector() = default;
  // Opens the pipe's two ends (each retried until the time-out), greets with the token.
  // Error text beginning "could not reach the network helper: ".
  virtual Result<std::unique_ptr<HelperClient>> connect(const std::string& pipe, const std::string& token,
                                                        std::chrono::milliseconds timeout) = 0;
};

// The connector of this build; none while the network helper's client is not part of it.
std::unique_ptr<HelperConnector> default_helper_connector();

// The own executable as "--worker --pipe NAME --sid SID", the token on its standard input.
Result<Child> spawn_test_worker(const std::string& pipe, const std::string& token);

// The child's exit code (128 + signal), none when it has not ended within the seconds.
std::optional<int> wait_child_timeout(Child& child, std::uint32_t seconds);

void run_helper_checks(CheckLog& log, const std::string& conf, BestRouteSnapshot before);
void run_helper_checks(CheckLog& log, const std::string& conf, BestRouteSnapshot before, HelperConnector* connector);

// Part of every report: the lines joined, then the result line.
std::string check_report_text(const CheckLog& log, bool with_result);

}  // namespace trelvo
