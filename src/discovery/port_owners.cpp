/*
 * Answers lookups from a table with one slot per possible port, 0 meaning no owner, and refills
 * the whole table from the socket list when it is stale or a port is unknown.
 */
#include "discovery/port_owners.h"

#include <algorithm>

namespace trelvo {

PortOwners::PortOwners(Lister lister, std::chrono::milliseconds min_interval, std::chrono::milliseconds max_age,
                       Watched watched)
    : lister_(std::move(lister)),
      watched_(std::move(watched)),
      min_interval_(min_interval),
      max_age_(max_age),
      pid_of_port_(65536, 0) {}

std::uint32_t PortOwners::owner(std::uint16_t port, std::uint64_t generation, TimePoint now) {
  const bool stale = !built_at_ || generation != generation_ || now - *built_at_ >= max_age_;
  // With the default interval, an unowned port asked for 400 ms after a rebuild just gets 0; after
  // 1 s it causes a new look.
  const bool may_retry = stale || now - *built_at_ >= min_interval_;
  if (stale || (pid_of_port_[port] == 0 && may_retry)) rebuild(generation, now);
  return pid_of_port_[port];
}

void PortOwners::rebuild(std::uint64_t generation, TimePoint now) {
  std::fill(pid_of_port_.begin(), pid_of_port_.end(), 0);
  const std::set<std::uint32_t> watched = watched_ ? watched_() : std::set<std::uint32_t>{};
  for (const auto& e : lister_()) {
    std::uint32_t& pid = pid_of_port_[e.port];
    // The first holder keeps the port unless it is unwatched and a later one is watched: holders
    // 10, 20, 30 with 20 and 30 watched give 20.
    if (pid == 0 || (!watched.count(pid) && watched.count(e.pid))) pid = e.pid;
  }
  built_at_ = now;
  generation_ = generation;
  ++rebuilds_;
}

}  // namespace trelvo
