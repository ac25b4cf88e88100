#pragma once
// A running traffic discovery: the packet trace on its thread "etw", the last start
// failure and the flow table the trace fills.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "discovery/flow.h"
#include "discovery/port_owners.h"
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
};

Discovery new_discovery(std::string session_name, std::shared_ptr<const Clock> clock = system_clock());

// Starts the trace unless it runs; a failure is left in `error`.
void start_discovery(Discovery& d);
Result<std::unique_ptr<PacketTrace>> start_kernel_trace(Discovery& d);
void stop_discovery(Discovery& d);
void set_watched_pids(Discovery& d, std::set<std::uint32_t> pids);
DiscoverySnap discovery_snapshot(Discovery& d);

// Every local UDP port with each process that holds it, from the system's socket list.
std::vector<PortOwner> list_port_owners();

}  // namespace trelvo
