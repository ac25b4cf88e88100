#pragma once
// A running traffic discovery: the packet trace on its thread "etw", the last start
// failure and the flow table the trace fills.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "discovery/flow.h"
#include "discovery/flow_owners.h"
#include "discovery/snap.h"
#include "platform/packet_trace.h"

namespace trelvo {

inline constexpr const char* kDiscoverySession = "TrelvoDiscovery";

class Discovery {
 public:
  Discovery(std::string session_name, std::shared_ptr<const Clock> clock);
  Discovery(Discovery&&) noexcept = default;
  Discovery& operator=(Discovery&&) noexcept = default;
  ~Discovery();

  std::string session_name;
  std::unique_ptr<PacketTrace> trace;  // present while running
  std::optional<std::string> error;    // the last start failure, for the user
  std::shared_ptr<SharedFlowTable> flow_table;
  std::shared_ptr<const Clock> clock;
  // Whose sockets may be the game's: the user this run serves; none for a root run that
  // serves nobody in particular. Read when the trace starts.
  std::optional<std::uint32_t> user;
};

Discovery new_discovery(std::string session_name, std::shared_ptr<const Clock> clock = system_clock());

// Starts the trace unless it runs; a failure is left in `error`.
void start_discovery(Discovery& d);
Result<std::unique_ptr<PacketTrace>> start_kernel_trace(Discovery& d);
void stop_discovery(Discovery& d);
void set_watched_pids(Discovery& d, std::set<std::uint32_t> pids);
DiscoverySnap discovery_snapshot(Discovery& d);

}  // namespace trelvo
