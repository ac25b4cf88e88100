#pragma once
// Which process owns a local UDP port, for the trace thread. The map is rebuilt from
// the system's socket list when an unknown port shows up (at most once per interval,
// so traffic of ports no process owns cannot make it rebuild per datagram), when the
// watched set has changed since the last rebuild, and when it is older than max_age
// (a port whose process exited may have been taken by another one). A port several
// processes hold (a forked child, wineserver beside a game under Wine) goes to a watched
// one among them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "discovery/flow.h"

namespace trelvo {

// One process holding a socket bound to the port: a port has one entry per holder.
struct PortOwner {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

class PortOwners {
 public:
  using Lister = std::function<std::vector<PortOwner>()>;
  using Watched = std::function<std::set<std::uint32_t>()>;

  explicit PortOwners(Lister lister, std::chrono::milliseconds min_interval = std::chrono::seconds(1),
                      std::chrono::milliseconds max_age = std::chrono::seconds(10), Watched watched = {});

  // The owning process, 0 when no process owns the port.
  std::uint32_t owner(std::uint16_t port, std::uint64_t generation, TimePoint now);
  std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  void rebuild(std::uint64_t generation, TimePoint now);

  Lister lister_;
  Watched watched_;
  std::chrono::milliseconds min_interval_;
  std::chrono::milliseconds max_age_;
  std::vector<std::uint32_t> pid_of_port_;
  std::optional<TimePoint> built_at_;
  std::uint64_t generation_ = 0;
  std::uint64_t rebuilds_ = 0;
};

}  // namespace trelvo
