#pragma once
// The discovery snapshot: busiest flows, phase, match servers and top servers.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "discovery/flow.h"

namespace trelvo {

enum class DiscoveryPhase { Idle, Lobby, Match };

std::string_view phase_name(DiscoveryPhase p);

struct SnapFlow {
  Ipv4 server;
  std::uint16_t port = 0;
  double pps = 0;
  bool operator==(const SnapFlow&) const = default;
};

struct DiscoverySnap {
  bool running = false;
  std::optional<std::string> error;
  DiscoveryPhase phase = DiscoveryPhase::Idle;
  std::vector<SnapFlow> flows;
  std::vector<Ipv4> match_servers;
  std::vector<Ipv4> top_servers;

  bool operator==(const DiscoverySnap&) const = default;
  static Result<DiscoverySnap> from_json(const Json& v);
};

Json to_json(const DiscoverySnap& s);

// Takes the table's mutex; ages the flows (the stored rates change too) and copies them out.
DiscoverySnap build_discovery_snap(SharedFlowTable& shared, bool running, std::optional<std::string> error,
                                   TimePoint now);

// The same on a table the caller has already locked.
DiscoverySnap build_discovery_snap_locked(FlowTable& table, bool running, std::optional<std::string> error,
                                          TimePoint now);

std::vector<Ipv4> collect_match_servers(const FlowTable& table);
std::vector<Ipv4> collect_top_servers(const std::vector<const Flow*>& busiest_first);

}  // namespace trelvo
