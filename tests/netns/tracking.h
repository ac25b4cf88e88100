// Whether the PC tracks connections before Turn ON. The kernel tracks them in a namespace only
// once a rule there needs it: a desktop without a firewall tracks nothing until the tunnel's
// own table goes in, while a firewall that keeps state tracks every flow from its start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "netns/topo.h"
#include "platform/nat.h"

namespace trelvo::testing {

enum class Tracking { kOffBeforeTurnOn, kOnBeforeTurnOn };

inline void PrintTo(Tracking t, std::ostream* os) {
  *os << (t == Tracking::kOnBeforeTurnOn ? "tracked before Turn ON" : "untracked before Turn ON");
}

inline std::string tracking_name(const ::testing::TestParamInfo<Tracking>& info) {
  return info.param == Tracking::kOnBeforeTurnOn ? "TrackedBeforeTurnOn" : "UntrackedBeforeTurnOn";
}

// The PC's firewall for one case: with tracking on, a table of its own that keeps state; with
// it off, none. It goes with this object.
class HostFirewall {
 public:
  HostFirewall(const Topo& topo, Tracking tracking) : topo_(topo), on_(tracking == Tracking::kOnBeforeTurnOn) {
    if (on_) {
      EXPECT_EQ(ns_run(topo_.pc, "nft -f - <<'EOF'\n"
                                 "table ip desktop {\n"
                                 "  chain out { type filter hook output priority filter; ct state new accept; }\n"
                                 "}\n"
                                 "EOF"),
                0);
    }
  }
  ~HostFirewall() {
    if (on_) ns_run(topo_.pc, "nft delete table ip desktop");
  }
  HostFirewall(const HostFirewall&) = delete;
  HostFirewall& operator=(const HostFirewall&) = delete;
  bool tracks() const { return on_; }

 private:
  const Topo& topo_;
  bool on_;
};

// The tracked entries with this local or far port, in either direction.
inline int entries_of_port(std::uint16_t port) {
  const auto flows = tracked_flows().value_or(std::vector<TrackedFlow>{});
  return static_cast<int>(std::count_if(flows.begin(), flows.end(), [&](const TrackedFlow& f) {
    return f.source_port == port || f.destination_port == port;
  }));
}

// A socket that has talked already is tracked exactly when the firewall tracks: without it no
// rule of the PC's needs connection tracking.
inline void expect_tracked_as_the_firewall_says(const HostFirewall& firewall, std::uint16_t port) {
  if (firewall.tracks()) EXPECT_GE(entries_of_port(port), 1) << "the firewall tracks the flow before Turn ON";
  else EXPECT_EQ(entries_of_port(port), 0) << "something in the PC's namespace tracks flows before Turn ON";
}

}  // namespace trelvo::testing
